// The address of the shared remote tier, as written in the settings:
// "redis://host:port[,host:port...][/namespace]".
#pragma once

#include <string>
#include <vector>

#include "Core/CoreTypes.h"

struct FRemoteNode
{
    std::string Host;
    int32 Port = 0;

    std::string ToString() const { return Host + ":" + std::to_string(Port); }
    friend bool operator==(const FRemoteNode&, const FRemoteNode&) = default;
};

struct FRemoteAddress
{
    // The nodes to ask first; the cluster's other nodes are learnt from them.
    std::vector<FRemoteNode> Seeds;
    // Prefix of every key (without its separator); empty for none.
    std::string Namespace;
};

// Parses Text into Out. Returns an empty string on success, otherwise why
// the text is not an address (for the log line).
std::string ParseRemoteAddress(const std::string& Text, FRemoteAddress& Out);
