// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Core/String.h"

class FTempDir
{
public:
    FTempDir()
    {
        std::string Template =
            (std::filesystem::temp_directory_path() / "pellarn-test-XXXXXX").string();
        Path = mkdtemp(Template.data()) ? Template : std::string();
    }
    ~FTempDir()
    {
        std::error_code Ignored;
        std::filesystem::remove_all(Path, Ignored);
    }
    FTempDir(const FTempDir&) = delete;
    FTempDir& operator=(const FTempDir&) = delete;

    FString Get() const { return FString(Path); }
    FString operator/(std::string_view Name) const { return Get() / Name; }
    std::filesystem::path StdPath() const { return Path; }

private:
    std::string Path;
};
