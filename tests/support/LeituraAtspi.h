#pragma once

#include <chrono>
#include <functional>

namespace Qor::Test {

// Reads every node of every window the process has, as a screen reader asks for them (name,
// role, states, relations, text, links, children), and then the objects its accessibility
// bridge holds; answers how many nodes it read. Through this process's own AT-SPI connection,
// each call bounded by limiteDaChamada (a call that fails is passed over, as a reader does); it
// stops before the next node once segue, when given, says no more.
int leAplicacao(int pid, std::chrono::milliseconds limiteDaChamada = std::chrono::seconds(20),
                const std::function<bool()>& segue = {});

} // namespace Qor::Test
