#pragma once

// Running the install helper program the way an installer runs it, and reading what it left.
#include <Qor/Platform/ProcessRunner.h>

#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Qor::Test {

struct SetupHelperOutcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string setupHelperErrorsFile() { return TestEnvironment::current().tmp() + "/setuphelper-stderr"; }

// Starts the program without a display (as a package manager would), with extra environment,
// through the wrapper command when one is given (it ends by running its arguments); the
// wrapper's process (the program itself when no wrapper stays) goes on while the test acts.
inline std::unique_ptr<Platform::RunningProcess> startSetupHelper(const std::string& program,
                                                                  const std::vector<std::string>& arguments,
                                                                  const std::map<std::string, std::string>& env = {},
                                                                  const std::vector<std::string>& wrapper = {})
{
    std::vector<std::string> command{"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", setupHelperErrorsFile()};
    command.insert(command.end(), wrapper.begin(), wrapper.end());
    command.insert(command.end(), {"/usr/bin/env", "DISPLAY="});
    for (const auto& [name, value] : env)
        command.push_back(name + "=" + value);
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Platform::ProcessRunner::system()->start("/bin/sh", command);
}

inline SetupHelperOutcome outcomeOfSetupHelper(Platform::RunningProcess& process)
{
    EXPECT_TRUE(process.wait(std::chrono::seconds(120)));
    return SetupHelperOutcome{process.exitCode(), process.output(), readFile(setupHelperErrorsFile())};
}

// The same, run to its end.
inline SetupHelperOutcome runSetupHelper(const std::string& program, const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& env = {},
                                         const std::vector<std::string>& wrapper = {})
{
    return outcomeOfSetupHelper(*startSetupHelper(program, arguments, env, wrapper));
}

// Every path under the folder, relative to it, sorted.
inline std::vector<std::string> treeOf(const std::string& folder)
{
    std::vector<std::string> paths;
    if (!std::filesystem::exists(folder))
        return paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(entry.path().string().substr(folder.size()));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A tree without the idle marks of the processes that took a queue's turn (the machine hive's):
// each process leaves its own until the next one sweeps it, so every run's has a name of its own.
inline std::vector<std::string> withoutQueueMarks(std::vector<std::string> paths)
{
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [](const std::string& p) { return p.find(".queue/idle/") != std::string::npos; }),
                paths.end());
    return paths;
}

// The names an installation's list holds (its comment lines left out).
inline std::vector<std::string> namesListedIn(const std::string& list)
{
    std::vector<std::string> paths;
    std::istringstream lines(readFile(list));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            paths.push_back(line);
    return paths;
}

} // namespace Qor::Test
