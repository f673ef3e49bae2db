// A Redis Cluster of a few masters on loopback, started for a test and torn
// down with it: servers on free ports in a temporary directory, joined with
// `redis-cli --cluster create`, without persistence. Also a single plain
// server. Needs redis-server and redis-cli on the PATH; IsInstalled says
// whether they are, so a test can skip visibly without them.
#pragma once

#include <string>
#include <vector>

#include "TempDir.h"

class FLocalRedisCluster
{
public:
    // NumMasters 0 starts one plain (non-cluster) server.
    explicit FLocalRedisCluster(int NumMasters);
    ~FLocalRedisCluster();
    FLocalRedisCluster(const FLocalRedisCluster&) = delete;
    FLocalRedisCluster& operator=(const FLocalRedisCluster&) = delete;

    static bool IsInstalled();

    // Empty when the cluster is up, otherwise what went wrong.
    const std::string& GetError() const { return Error; }
    // "redis://127.0.0.1:p1,127.0.0.1:p2,.../Namespace".
    std::string GetAddress(const std::string& Namespace = "") const;
    int GetNumNodes() const { return int(Nodes.size()); }
    int GetPort(int Node) const { return Nodes[size_t(Node)].Port; }
    // The node serving Key, by asking the cluster (CLUSTER KEYSLOT, SLOTS).
    int FindNodeOf(const std::string& Key);

    // redis-cli against one node; its standard output.
    std::string Cli(int Node, const std::string& Arguments) const;
    // Writes Bytes as the value of Key on the node that serves it.
    bool SetRaw(const std::string& Key, const std::string& Bytes);

    void Kill(int Node);
    // Starts a killed node again with its cluster configuration and waits
    // until it answers PING.
    bool Restart(int Node);
    // Until every node reports cluster_state:ok, at most TimeoutMs.
    bool WaitForClusterOk(int TimeoutMs) const;

private:
    struct FNode
    {
        int Port = 0;
        int Pid = -1;
    };

    bool StartNode(FNode& Node);
    bool WaitForPing(const FNode& Node, int TimeoutMs) const;

    FTempDir Dir;
    bool bCluster;
    std::vector<FNode> Nodes;
    std::string Error;
};
