#pragma once

#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>

#include <cerrno>
#include <string>
#include <vector>

namespace Qor::Test {

// A process runner that starts nothing: it records each detached start (program, then its
// arguments, one after the other) and answers with a made-up process id. For tests of callers
// that start a program and do not wait for it.
class RecordingRunner : public Qor::Platform::ProcessRunner {
public:
    std::unique_ptr<Qor::Platform::RunningProcess> start(const std::string&, const std::vector<std::string>&) override
    {
        throw Qor::Platform::PlatformError(ENOSYS, "this runner only records detached starts");
    }
    int startDetached(const std::string& program, const std::vector<std::string>& arguments) override
    {
        started.push_back(program);
        started.insert(started.end(), arguments.begin(), arguments.end());
        return 4242;
    }

    std::vector<std::string> started;
};

} // namespace Qor::Test
