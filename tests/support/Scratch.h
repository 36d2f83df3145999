#pragma once
#include <filesystem>
#include <string>
#include <vector>

// Files the tests make or copy, in one folder of this process's own under the system's
// temporary folder (ctest runs the cases side by side, each as a process of its own), removed
// with everything in it when the process ends normally.
namespace scratch {

// The folder, made on first use.
std::filesystem::path folder();
// A copy of the fixture `name` in the folder, as `as` (the fixture's own name when empty),
// replacing a file of that name; returns its path.
std::string copyFixture(const std::string& name, const std::string& as = {});
// `bytes` written to the file `name` in the folder, replacing one of that name; returns its path.
std::string write(const std::string& name, const std::vector<unsigned char>& bytes);

}
