/*
 * Lets a test watch or change chosen process starts while the rest still reach the runner that was
 * in place. Each override hands its arguments unchanged to the same call on the held runner and
 * returns what that gives, so ownership of a returned process or output passes straight to the
 * caller. A subclass that wants the start to happen as well calls the base version from its
 * override.
 */
#pragma once

#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::Test {

// A process runner that passes every start on to the runner in place when it was made; a test
// overrides the starts it wants to see. What the base class builds on them (run, the elevated
// starts) goes through the overrides.
class ForwardingRunner : public Qor::Platform::ProcessRunner {
public:
    // Taken at construction, before this object can be put in as the system's runner. Looked up at
    // each call instead, it would find this object once installed, and every start would call
    // itself without end.
    std::shared_ptr<Qor::Platform::ProcessRunner> real = Qor::Platform::ProcessRunner::system();

    std::unique_ptr<Qor::Platform::RunningProcess> start(const std::string& program,
                                                         const std::vector<std::string>& arguments) override
    {
        return real->start(program, arguments);
    }
    // Each kind of start is forwarded on its own, so overriding start alone does not catch what
    // comes through here or through the detached calls.
    std::unique_ptr<Qor::Platform::RunningProcess> startWithInput(const std::string& program,
                                                                  const std::vector<std::string>& arguments,
                                                                  const std::string& input) override
    {
        return real->startWithInput(program, arguments, input);
    }
    int startDetached(const std::string& program, const std::vector<std::string>& arguments) override
    {
        return real->startDetached(program, arguments);
    }
    std::unique_ptr<Qor::Platform::DetachedOutput> startDetachedWithOutput(const std::string& program,
                                                                           const std::vector<std::string>& arguments,
                                                                           const std::string& input) override
    {
        return real->startDetachedWithOutput(program, arguments, input);
    }
    std::unique_ptr<Qor::Platform::DetachedOutput> startDetachedAnswering(const std::string& program,
                                                                          const std::vector<std::string>& arguments,
                                                                          const std::vector<std::string>& environment,
                                                                          const std::string& input) override
    {
        return real->startDetachedAnswering(program, arguments, environment, input);
    }
    int startDetachedAs(const Qor::Platform::ProcessLaunch& launch) override { return real->startDetachedAs(launch); }
};

} // namespace Qor::Test
