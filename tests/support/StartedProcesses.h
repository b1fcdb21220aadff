#pragma once

#include "ForwardingRunner.h"

#include <Qor/Platform/ProcessTable.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Qor::Test {

// While it lives, every program the process-wide runner starts goes through the real runner
// and its process id is kept here: a test finds the process it caused even when that process
// was killed before it got to record anything of its own (on a loaded machine a child may not
// reach its first line within any limit). The destructor puts the real runner back.
class StartedProcesses {
public:
    StartedProcesses() : runner_(std::make_shared<Runner>())
    {
        Qor::Platform::ProcessRunner::replace(runner_);
    }
    ~StartedProcesses() { Qor::Platform::ProcessRunner::replace(nullptr); }
    StartedProcesses(const StartedProcesses&) = delete;
    StartedProcesses& operator=(const StartedProcesses&) = delete;

    // The ids, in the order of the starts.
    std::vector<int> pids() const { return runner_->pids(); }

    // Those of the ids whose process still exists (running, or ended and not yet reaped).
    std::vector<int> stillPresent() const
    {
        std::vector<int> present;
        for (const int pid : pids())
            if (Qor::Platform::ProcessTable::system()->find(pid).pid != 0)
                present.push_back(pid);
        return present;
    }

private:
    class Runner : public ForwardingRunner {
    public:
        std::unique_ptr<Qor::Platform::RunningProcess> start(const std::string& program,
                                                             const std::vector<std::string>& arguments) override
        {
            return keep(ForwardingRunner::start(program, arguments));
        }
        std::unique_ptr<Qor::Platform::RunningProcess> startWithInput(const std::string& program,
                                                                      const std::vector<std::string>& arguments,
                                                                      const std::string& input) override
        {
            return keep(ForwardingRunner::startWithInput(program, arguments, input));
        }
        int startDetached(const std::string& program, const std::vector<std::string>& arguments) override
        {
            return keep(ForwardingRunner::startDetached(program, arguments));
        }
        std::unique_ptr<Qor::Platform::DetachedOutput> startDetachedWithOutput(
            const std::string& program, const std::vector<std::string>& arguments, const std::string& input) override
        {
            auto output = ForwardingRunner::startDetachedWithOutput(program, arguments, input);
            keep(output->pid());
            return output;
        }
        std::unique_ptr<Qor::Platform::DetachedOutput> startDetachedAnswering(
            const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::string& input) override
        {
            auto output = ForwardingRunner::startDetachedAnswering(program, arguments, environment, input);
            keep(output->pid());
            return output;
        }
        int startDetachedAs(const Qor::Platform::ProcessLaunch& launch) override
        {
            return keep(ForwardingRunner::startDetachedAs(launch));
        }

        std::vector<int> pids() const
        {
            std::lock_guard<std::mutex> l(mutex_);
            return pids_;
        }

    private:
        int keep(int pid)
        {
            std::lock_guard<std::mutex> l(mutex_);
            pids_.push_back(pid);
            return pid;
        }
        std::unique_ptr<Qor::Platform::RunningProcess> keep(std::unique_ptr<Qor::Platform::RunningProcess> p)
        {
            keep(p->pid());
            return p;
        }

        mutable std::mutex mutex_;
        std::vector<int> pids_;
    };

    std::shared_ptr<Runner> runner_;
};

} // namespace Qor::Test
