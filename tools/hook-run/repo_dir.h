#pragma once
// A fake repository directory for hook-run: a directory whose subdirectories are repositories,
// whose subdirectories in turn are branches, and the files below a branch its objects, served through the fake server
// as the product's in-process API, so that a hook that reads a repository (an exporter) can be tried by hand on files a
// person laid out:
//
//   DIR/<repository>/<branch>/<path of an object>
//
// Each repository's default branch is "main" when it has one, else its first branch by name.
// Each branch holds one commit, made over its files ("loaded from <DIR>").

#include <cstdint>
#include <string>

#include "platform/errors/errors.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::hookrun {

// Most bytes of objects that one directory may hold: they are all kept in memory.
inline constexpr uintmax_t kMaxRepoDirBytes = uintmax_t{256} << 20;

// Adds the repositories of dir to fake. A directory that cannot be read, an entry that is neither
// a directory nor a regular file, a repository without branches, or more than kMaxRepoDirBytes of
// objects is an error, and nothing is served then.
Error LoadRepoDir(const std::string& dir, test::fakevexmor::FakeVexmor& fake);

}  // namespace vexmor::hookrun
