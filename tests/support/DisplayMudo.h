#pragma once

#include <string>
#include <vector>

namespace Qor::Test {

// An X server that takes connections and never answers: a client waits in its connection for
// good. Under a display number no server has: its local socket abstract, where clients look
// first, or a TCP port on the loopback (display() then names the host).
class DisplayMudo {
public:
    enum class Via { Local, Tcp };
    explicit DisplayMudo(Via via = Via::Local);
    ~DisplayMudo();
    DisplayMudo(const DisplayMudo&) = delete;
    DisplayMudo& operator=(const DisplayMudo&) = delete;

    // The DISPLAY value that names it; empty when no number was free.
    const std::string& display() const { return display_; }
    // Whether a client is connecting; its connection is taken and left unanswered.
    bool conectou();

private:
    int escuta_ = -1;
    std::string display_;
    std::vector<int> conexoes_;
};

} // namespace Qor::Test
