#pragma once

#include <Qor/Platform/ProcessRunner.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Qor::Test {

// A process runner whose every start throws what the test's function throws: any type, from
// the system's own exceptions to std::runtime_error or an int. For callers that must survive
// whatever a dialog or a helper program brings up. Install it with
// Qor::Platform::ProcessRunner::replace and put the real one back with replace(nullptr).
class ThrowingRunner : public Qor::Platform::ProcessRunner {
public:
    explicit ThrowingRunner(std::function<void()> throws) : throws_(std::move(throws)) {}

    std::unique_ptr<Qor::Platform::RunningProcess> start(const std::string&, const std::vector<std::string>&) override
    {
        return fail<std::unique_ptr<Qor::Platform::RunningProcess>>();
    }
    std::unique_ptr<Qor::Platform::RunningProcess> startWithInput(const std::string&, const std::vector<std::string>&,
                                                                  const std::string&) override
    {
        return fail<std::unique_ptr<Qor::Platform::RunningProcess>>();
    }
    int startDetached(const std::string&, const std::vector<std::string>&) override { return fail<int>(); }

    int starts = 0;

private:
    template <typename T>
    T fail()
    {
        ++starts;
        throws_();
        throw std::logic_error("ThrowingRunner: the function threw nothing");
    }

    std::function<void()> throws_;
};

} // namespace Qor::Test
