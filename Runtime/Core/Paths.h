// FPaths: path helpers and the well-known directories.
#pragma once

#include "Core/String.h"

class CORE_API FPaths
{
public:
    // Where the host keeps data it downloaded and wants to keep across runs.
    // An override set with SetProjectPersistentDownloadDir wins; otherwise
    // $XDG_CACHE_HOME/pellarn, else $HOME/.cache/pellarn, else
    // /tmp/pellarn-<uid>.
    static FString ProjectPersistentDownloadDir();
    // An empty path removes the override.
    static void SetProjectPersistentDownloadDir(const FString& Path);

    // The part of the last path component after its last '.', without the
    // dot; empty when there is none.
    static FString GetExtension(const FString& Path);
    // The last path component.
    static FString GetCleanFilename(const FString& Path);
    // Everything before the last '/', empty when there is none.
    static FString GetPath(const FString& Path);
    // Replaces (or adds) the extension of the last component; Extension may
    // be given with or without its dot, and an empty one removes it.
    static FString SetExtension(const FString& Path, const FString& Extension);
};
