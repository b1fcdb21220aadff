#pragma once

namespace Qor::Test {

// Reads every node of every window the process has, as a screen reader asks for them (name,
// role, states, relations, text, links, children), and then the objects its accessibility
// bridge holds; answers how many nodes it read. Through this process's own AT-SPI connection.
int leAplicacao(int pid);

} // namespace Qor::Test
