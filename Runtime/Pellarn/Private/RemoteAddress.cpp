// Parsing the remote tier's address. Only the forms the settings document
// are accepted: a mistyped address is reported once at start-up rather than
// turned into a tier that silently never hits.
#include "RemoteAddress.h"

#include "RemoteTier.h"

#include <charconv>
#include <string_view>

namespace
{
constexpr std::string_view Scheme = "redis://";

bool IsNamespaceChar(char C)
{
    // Kept to characters that need no quoting in redis-cli and cannot open
    // a hash tag, so every key of a namespace still spreads over all slots.
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
           C == '_' || C == '.' || C == ':';
}

std::string ParseNode(std::string_view Text, FRemoteNode& Out)
{
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string_view::npos || Colon == 0)
    {
        return "node '" + std::string(Text) + "' is not host:port";
    }
    std::string_view Host = Text.substr(0, Colon);
    const std::string_view PortText = Text.substr(Colon + 1);
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
    {
        Host = Host.substr(1, Host.size() - 2);
    }
    int32 Port = 0;
    const auto [End, Error] =
        std::from_chars(PortText.data(), PortText.data() + PortText.size(), Port);
    if (Error != std::errc() || End != PortText.data() + PortText.size() || Port < 1 ||
        Port > 65535 || Host.empty())
    {
        return "node '" + std::string(Text) + "' has no valid port";
    }
    Out.Host = std::string(Host);
    Out.Port = Port;
    return {};
}
}  // namespace

std::string ParseRemoteAddress(const std::string& Text, FRemoteAddress& Out)
{
    Out = FRemoteAddress();
    std::string_view Rest(Text);
    if (!Rest.starts_with(Scheme))
    {
        return "the address does not start with redis://";
    }
    Rest.remove_prefix(Scheme.size());

    if (const size_t Slash = Rest.find('/'); Slash != std::string_view::npos)
    {
        const std::string_view Namespace = Rest.substr(Slash + 1);
        for (const char C : Namespace)
        {
            if (!IsNamespaceChar(C))
            {
                return "the namespace may hold only letters, digits and - _ . :";
            }
        }
        Out.Namespace = std::string(Namespace);
        Rest = Rest.substr(0, Slash);
    }
    if (Rest.find('@') != std::string_view::npos)
    {
        // Keeps passwords out of an address that may end up in a log line.
        return "the address may not hold credentials; use the password setting";
    }

    while (!Rest.empty())
    {
        const size_t Comma = Rest.find(',');
        FRemoteNode Node;
        if (std::string Error = ParseNode(Rest.substr(0, Comma), Node); !Error.empty())
        {
            return Error;
        }
        Out.Seeds.push_back(std::move(Node));
        if (Comma == std::string_view::npos)
        {
            break;
        }
        Rest.remove_prefix(Comma + 1);
        if (Rest.empty())
        {
            return "the node list ends with a comma";
        }
    }
    if (Out.Seeds.empty())
    {
        return "the address names no node";
    }
    return {};
}

std::string GetRemoteKeyName(const std::string& Namespace, const FSHAHash& Key)
{
    const FString Hex = Key.ToString();
    return Namespace.empty() ? Hex.ToStd() : Namespace + ":" + Hex.ToStd();
}
