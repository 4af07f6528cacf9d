#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of
// the scope; and an environment variable set for the length of a scope.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vexo::testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value);
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace vexo::testsupport
