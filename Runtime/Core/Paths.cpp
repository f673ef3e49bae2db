/*
 * Picks the persistent download directory and takes paths apart as plain text. The directory comes
 * from a mutex-guarded override if one is set, else from the environment, else from a per-user
 * name under /tmp. The filename helpers split at the last '/' and do not touch the file system.
 */
#include "Core/Paths.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace
{
std::mutex& OverrideMutex()
{
    // Built on first use, so static initialisers in other source files can call in at any time.
    static std::mutex Mutex;
    return Mutex;
}
FString& Override()
{
    static FString Path;
    return Path;
}
}  // namespace

FString FPaths::ProjectPersistentDownloadDir()
{
    {
        std::lock_guard<std::mutex> Guard(OverrideMutex());
        if (!Override().IsEmpty())
        {
            // The returned copy is made while the lock is still held.
            return Override();
        }
    }
    const char* XdgCache = std::getenv("XDG_CACHE_HOME");
    // A relative or empty value is skipped and HOME is tried next.
    if (XdgCache && XdgCache[0] == '/')
    {
        return FString(XdgCache) / "pellarn";
    }
    const char* Home = std::getenv("HOME");
    if (Home && Home[0] == '/')
    {
        return FString(Home) / ".cache/pellarn";
    }
    return FString::Printf("/tmp/pellarn-%u", static_cast<unsigned>(getuid()));
}

void FPaths::SetProjectPersistentDownloadDir(const FString& Path)
{
    std::lock_guard<std::mutex> Guard(OverrideMutex());
    Override() = Path;
}

FString FPaths::GetCleanFilename(const FString& Path)
{
    const std::string& Text = Path.ToStd();
    const size_t Slash = Text.find_last_of('/');
    // A path ending in '/' gives an empty name.
    return Slash == std::string::npos ? Path : FString(Text.substr(Slash + 1));
}

FString FPaths::GetExtension(const FString& Path)
{
    const std::string Name = GetCleanFilename(Path).ToStd();
    // Searching only the filename keeps dots in directories out: "a.b/c" has no extension,
    // "x.tar.gz" gives "gz".
    const size_t Dot = Name.find_last_of('.');
    return Dot == std::string::npos ? FString() : FString(Name.substr(Dot + 1));
}

FString FPaths::GetPath(const FString& Path)
{
    const std::string& Text = Path.ToStd();
    const size_t Slash = Text.find_last_of('/');
    return Slash == std::string::npos ? FString() : FString(Text.substr(0, Slash));
}

FString FPaths::SetExtension(const FString& Path, const FString& Extension)
{
    const std::string& Text = Path.ToStd();
    const size_t Slash = Text.find_last_of('/');
    const size_t Dot = Text.find_last_of('.');
    // A dot counts only after the last slash, so "a.b/c" with "txt" becomes "a.b/c.txt", not
    // "a.txt".
    std::string Stem = (Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash))
                           ? Text.substr(0, Dot)
                           : Text;
    // GetExtension hands out extensions without the dot; accept one with it
    // too rather than produce "name..ext".
    std::string_view NewExtension = Extension.View();
    if (!NewExtension.empty() && NewExtension.front() == '.')
    {
        NewExtension.remove_prefix(1);
    }
    if (NewExtension.empty())
    {
        return FString(std::move(Stem));
    }
    return FString(Stem + "." + std::string(NewExtension));
}
