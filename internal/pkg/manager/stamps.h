// Texts stamped into the program when it is built; each is empty when the build could not tell.
#pragma once

namespace kovo::manager {

extern const char* const BUILDTIME;
extern const char* const GITBRANCH;
extern const char* const GITHASH;
extern const char* const TOOLCHAIN_VERSION;

// The line printed for the argument "version", with its line end.
const char* VersionLine();

}  // namespace kovo::manager
