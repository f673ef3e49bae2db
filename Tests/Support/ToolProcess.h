// Runs the built pellarn tool in a child process, as a user runs it, and
// collects its exit code and its whole output. HOME and XDG_CACHE_HOME point
// into WorkDir, so no run touches the real default cache directory. The
// caller passes the tool's path (tests get it as PELLARN_TOOL_PATH).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Builds an argument list and an environment for one child, spawns it with its standard streams
// opened on files, waits for it to end and then reads both output files back. Files in place of
// pipes mean that a child printing a lot cannot block on a full pipe while the parent sits in
// waitpid. The files have fixed names in WorkDir and are truncated by each run, so runs sharing a
// WorkDir must not overlap.
extern char** environ;

struct FToolRun
{
    // Stays -1 when the child was not started or a signal ended it; bStarted and bSignalled tell
    // the two apart.
    int ExitCode = -1;
    bool bSignalled = false;
    bool bStarted = false;
    std::string Out;
    std::string Err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadTextFile(const std::filesystem::path& Path)
{
    std::ifstream Stream(Path, std::ios::binary);
    std::ostringstream Text;
    Text << Stream.rdbuf();
    return Text.str();
}

// Standard input reads the file Input.
inline FToolRun RunToolProcess(const std::string& ToolPath, const std::vector<std::string>& Args,
                               const std::filesystem::path& WorkDir,
                               const std::string& Input = "/dev/null")
{
    const std::string OutPath = (WorkDir / "stdout").string();
    const std::string ErrPath = (WorkDir / "stderr").string();
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, Input.c_str(), O_RDONLY, 0);
    // O_CREAT makes the file but not its directory, so WorkDir must exist before the run.
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, ErrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> Strings{ToolPath};
    Strings.insert(Strings.end(), Args.begin(), Args.end());
    std::vector<char*> ArgV;
    // The pointers are taken once Strings is complete; a later insertion could move the texts and
    // leave them dangling.
    for (std::string& Text : Strings)
    {
        ArgV.push_back(Text.data());
    }
    ArgV.push_back(nullptr);

    std::vector<std::string> Environment;
    for (char** Var = environ; *Var != nullptr; ++Var)
    {
        const std::string Text = *Var;
        // The equals sign is part of the prefix, so a variable such as HOMEPAGE is passed on. The
        // inherited pair is dropped, not just followed by the new one, because with duplicates it
        // is open which one the child finds.
        if (Text.rfind("HOME=", 0) != 0 && Text.rfind("XDG_CACHE_HOME=", 0) != 0)
        {
            Environment.push_back(Text);
        }
    }
    Environment.push_back("HOME=" + (WorkDir / "home").string());
    Environment.push_back("XDG_CACHE_HOME=" + (WorkDir / "xdg").string());
    std::vector<char*> EnvP;
    for (std::string& Text : Environment)
    {
        EnvP.push_back(Text.data());
    }
    EnvP.push_back(nullptr);

    FToolRun Result;
    pid_t Child = 0;
    // The path is used as given, without a PATH search. The result is an error number, not -1 with
    // errno.
    const int Spawned =
        posix_spawn(&Child, ToolPath.c_str(), &Actions, nullptr, ArgV.data(), EnvP.data());
    posix_spawn_file_actions_destroy(&Actions);
    if (Spawned != 0)
    {
        return Result;
    }
    Result.bStarted = true;
    int Status = 0;
    waitpid(Child, &Status, 0);
    Result.bSignalled = WIFSIGNALED(Status);
    Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    Result.Out = ReadTextFile(OutPath);
    Result.Err = ReadTextFile(ErrPath);
    return Result;
}
