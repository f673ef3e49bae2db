// Starting and stopping the servers of FLocalRedisCluster.
#include "LocalRedisCluster.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

namespace
{
// Binds a probe socket to Port on loopback and closes it again, so the answer holds for that
// moment only. A socket that cannot be made counts as not free.
bool IsPortFree(int Port)
{
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (Fd < 0)
    {
        return false;
    }
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(uint16_t(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bFree = ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
    ::close(Fd);
    return bFree;
}

// A port that is free, and whose cluster bus port (port + 10000) is too.
int PickPort(std::mt19937& Random)
{
    // The upper end of 50000 keeps the bus port at 60000 or below, within the 65535 a port number
    // can reach.
    std::uniform_int_distribution<int> Pick(20000, 50000);
    for (int Attempt = 0; Attempt < 200; ++Attempt)
    {
        const int Port = Pick(Random);
        if (IsPortFree(Port) && IsPortFree(Port + 10000))
        {
            return Port;
        }
    }
    // After 200 misses 0 stands for "no port"; the constructor takes it as a failed start.
    return 0;
}

// Runs Command through the shell and collects its standard output until the pipe closes. The exit
// status is dropped, so callers judge success by the text; a pipe that cannot be opened gives an
// empty string.
std::string Run(const std::string& Command)
{
    std::string Output;
    if (FILE* Pipe = ::popen(Command.c_str(), "r"))
    {
        std::array<char, 4096> Buffer;
        size_t Read = 0;
        while ((Read = std::fread(Buffer.data(), 1, Buffer.size(), Pipe)) > 0)
        {
            Output.append(Buffer.data(), Read);
        }
        ::pclose(Pipe);
    }
    return Output;
}
}  // namespace

bool FLocalRedisCluster::IsInstalled()
{
    return std::system("command -v redis-server >/dev/null 2>&1 && command -v redis-cli "
                       ">/dev/null 2>&1") == 0;
}

// Makes up to three attempts. Error is cleared at the start of each one and is still empty on the
// two early returns, which are the successful ends.
FLocalRedisCluster::FLocalRedisCluster(int NumMasters) : bCluster(NumMasters > 0)
{
    std::mt19937 Random(std::random_device{}());
    // Another test may take a port between the check and the server's bind;
    // start again on new ports then.
    for (int Attempt = 0; Attempt < 3; ++Attempt)
    {
        // Servers of a failed attempt must go before Nodes is replaced, because their process ids
        // are kept nowhere else.
        for (FNode& Node : Nodes)
        {
            if (Node.Pid > 0)
            {
                ::kill(Node.Pid, SIGKILL);
                ::waitpid(Node.Pid, nullptr, 0);
            }
        }
        Nodes.assign(size_t(bCluster ? NumMasters : 1), FNode());
        Error.clear();
        bool bStarted = true;
        for (FNode& Node : Nodes)
        {
            Node.Port = PickPort(Random);
            // Once one node fails, the short circuit leaves the rest unstarted with Pid -1, which
            // the cleanup above and Kill both skip.
            bStarted = bStarted && Node.Port != 0 && StartNode(Node);
        }
        for (const FNode& Node : Nodes)
        {
            bStarted = bStarted && WaitForPing(Node, 5000);
        }
        if (!bStarted)
        {
            Error = "a server did not start";
            continue;
        }
        if (!bCluster)
        {
            return;
        }
        std::string Create = "redis-cli --cluster create";
        for (const FNode& Node : Nodes)
        {
            Create += " 127.0.0.1:" + std::to_string(Node.Port);
        }
        Create += " --cluster-replicas 0 --cluster-yes 2>&1";
        const std::string Output = Run(Create);
        if (Output.find("All 16384 slots covered") == std::string::npos)
        {
            Error = "cluster create failed: " + Output;
            continue;
        }
        if (WaitForClusterOk(10000))
        {
            return;
        }
        Error = "the cluster did not reach cluster_state:ok";
    }
}

FLocalRedisCluster::~FLocalRedisCluster()
{
    for (FNode& Node : Nodes)
    {
        Kill(int(&Node - Nodes.data()));
    }
}

// Forks and executes one server on Node.Port. True means that the child process exists, not that
// it listens yet; WaitForPing finds that out. The death signal set in the child follows the thread
// that forked it, so that thread has to outlive the servers.
bool FLocalRedisCluster::StartNode(FNode& Node)
{
    const std::string Port = std::to_string(Node.Port);
    const std::string Directory = Dir.StdPath().string();
    std::vector<std::string> Args = {"redis-server",
                                     "--port",
                                     Port,
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     Directory,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--enable-debug-command",
                                     "yes",
                                     "--logfile",
                                     Directory + "/redis-" + Port + ".log"};
    if (bCluster)
    {
        // Without the full-coverage requirement the remaining masters go on serving their own
        // slots after a test kills one, and the timeout of 1000 ms lets them notice the loss
        // quickly.
        for (const char* Arg :
             {"--cluster-enabled", "yes", "--cluster-node-timeout", "1000",
              "--cluster-require-full-coverage", "no"})
        {
            Args.push_back(Arg);
        }
        // The nodes share one directory, so the port keeps their files apart. It also lets a
        // restarted node find its own identity and slots again.
        Args.push_back("--cluster-config-file");
        Args.push_back("nodes-" + Port + ".conf");
    }
    const pid_t Parent = ::getpid();
    const pid_t Pid = ::fork();
    if (Pid < 0)
    {
        return false;
    }
    if (Pid == 0)
    {
        // A test that aborts never reaches the teardown: the servers go with
        // the process instead of lingering on their ports.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. If it died before
        // that, the child already has another parent and must leave by itself.
        if (::getppid() != Parent)
        {
            ::_exit(127);
        }
        std::vector<char*> Argv;
        for (std::string& Arg : Args)
        {
            Argv.push_back(Arg.data());
        }
        Argv.push_back(nullptr);
        ::execvp("redis-server", Argv.data());
        ::_exit(127);
    }
    Node.Pid = Pid;
    return true;
}

bool FLocalRedisCluster::WaitForPing(const FNode& Node, int TimeoutMs) const
{
    const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Until)
    {
        if (Run("redis-cli -p " + std::to_string(Node.Port) + " PING 2>/dev/null")
                .starts_with("PONG"))
        {
            return true;
        }
        // A server that has exited, for instance because its port was taken, will not answer any
        // more, so there is no point in waiting out the timeout.
        if (::waitpid(Node.Pid, nullptr, WNOHANG) == Node.Pid)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Needs one pass in which every node reports ok; the first that does not ends the pass, and the
// next starts 50 ms later. A killed node counts too, so restart it first.
bool FLocalRedisCluster::WaitForClusterOk(int TimeoutMs) const
{
    const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Until)
    {
        bool bAllOk = true;
        for (int Node = 0; Node < int(Nodes.size()) && bAllOk; ++Node)
        {
            bAllOk = Cli(Node, "CLUSTER INFO").find("cluster_state:ok") != std::string::npos;
        }
        if (bAllOk)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string FLocalRedisCluster::GetAddress(const std::string& Namespace) const
{
    std::string Address = "redis://";
    for (const FNode& Node : Nodes)
    {
        Address += (&Node == Nodes.data() ? "" : ",");
        Address += "127.0.0.1:" + std::to_string(Node.Port);
    }
    return Namespace.empty() ? Address : Address + "/" + Namespace;
}

// Arguments reach the shell as they are, so quoting is up to the caller. Error output is merged
// into the result.
std::string FLocalRedisCluster::Cli(int Node, const std::string& Arguments) const
{
    return Run("redis-cli -p " + std::to_string(Nodes[size_t(Node)].Port) + " " + Arguments +
               " 2>&1");
}

// Asks node by node and takes the first whose reply is not a redirection; redis-cli does not
// follow one by itself without -c. The key need not exist. A plain server is node 0, and -1 means
// that every node redirected.
int FLocalRedisCluster::FindNodeOf(const std::string& Key)
{
    if (!bCluster)
    {
        return 0;
    }
    for (int Node = 0; Node < int(Nodes.size()); ++Node)
    {
        // A node answers EXISTS for keys of its own slots only.
        if (Cli(Node, "EXISTS " + Key).find("MOVED") == std::string::npos)
        {
            return Node;
        }
    }
    return -1;
}

bool FLocalRedisCluster::SetRaw(const std::string& Key, const std::string& Bytes)
{
    const int Node = FindNodeOf(Key);
    if (Node < 0)
    {
        return false;
    }
    const std::string File = (Dir.StdPath() / "raw-value").string();
    // The value goes through a file and standard input (-x), so zero bytes and newlines survive
    // the shell. The temporary stream closes at the end of this statement, before redis-cli reads
    // the file.
    std::ofstream(File, std::ios::binary) << Bytes;
    return Run("redis-cli -p " + std::to_string(Nodes[size_t(Node)].Port) + " -x SET " + Key +
               " < " + File + " 2>&1")
        .starts_with("OK");
}

// Gives the server no chance to shut down in order, and reaps it before returning. Pid -1 makes a
// second Kill do nothing; Port stays for Restart.
void FLocalRedisCluster::Kill(int Node)
{
    FNode& Target = Nodes[size_t(Node)];
    if (Target.Pid > 0)
    {
        ::kill(Target.Pid, SIGKILL);
        ::waitpid(Target.Pid, nullptr, 0);
        Target.Pid = -1;
    }
}

// Call it after Kill, since StartNode overwrites Pid. The node comes back on its old port without
// its keys; in a cluster, follow with WaitForClusterOk, as PING is answered earlier than the
// cluster agrees.
bool FLocalRedisCluster::Restart(int Node)
{
    FNode& Target = Nodes[size_t(Node)];
    return StartNode(Target) && WaitForPing(Target, 5000);
}
