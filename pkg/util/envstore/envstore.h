// The process environment as the program sees it after start.
//
// The C environment (environ, getenv, setenv) is not safe to change while
// other threads read it, and a program with network and worker threads
// always has other threads. So the environment is copied once, on first use
// (or by an explicit Init in main, before any thread starts), and from then
// on read and changed only here, under a lock. Code never calls setenv;
// child processes get their environment from Environ().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envstore {

// Copies the process environment now. Calling it is optional (the first
// read does it too) but main should, before it starts threads.
void Init();

// The value of a variable, or nullopt when it is not set.
std::optional<std::string> Lookup(std::string_view name);

// The value of a variable; empty when it is not set.
std::string Get(std::string_view name);

// Sets a variable in the store (not in the C environment). A name that is
// empty or holds '=' or NUL is refused with false.
bool Set(std::string_view name, std::string_view value);

// Removes a variable from the store.
void Unset(std::string_view name);

// All variables as "NAME=value", in the order they were first set.
std::vector<std::string> Environ();

// Looks `name` up in a list of "NAME=value" entries (the last one wins, as
// a child process would see it).
std::optional<std::string> LookupIn(const std::vector<std::string>& env, std::string_view name);

}  // namespace envstore
