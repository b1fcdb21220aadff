#pragma once

#include "Poll.h"

#include <chrono>
#include <string>
#include <vector>

struct _AtspiAccessible;

namespace Qor::Test {

// What the accessibility tree tells of one widget of a window, as a screen reader reads it.
struct AtspiNode {
    std::string role;   // "push button", "label", "password text", "text", ...
    std::string name;   // the accessible name
    std::string text;   // the text it shows (a password entry: its mask characters)
    int textLength = 0; // characters of its text
    bool sensitive = false;
    bool showing = false;
    bool focusable = false;
    bool focused = false; // it has the keyboard focus (its window is the active one)
    std::string description; // a widget's tooltip
    std::string labelledBy;  // the text of the label it is related to; empty when none
    std::string chosen;      // a combo box's entry, as a screen reader reads its value; empty when none
    std::string path;        // where it is in the window: the child positions from the window down
    // Where it shows on the screen, in pixels (zero when it has no place).
    int x = 0, y = 0, width = 0, height = 0;
};

// Reads the windows of another process through AT-SPI (the session bus of
// scripts/with-display). A read in which a call to the process fails is made again, within the
// run's limit: what it answers is what the process showed. No call blocks past the wait that
// made it, and a read of a watched process found gone or stopped answers nothing.
class AtspiReader {
public:
    // Every node of the process's window with that title (an empty title: its newest window),
    // in tree order, once the window shows; empty when it did not show within the limit.
    static std::vector<AtspiNode> readWindow(int pid, const std::string& title,
                                             std::chrono::milliseconds limit = timeLeft());
    // The first node with that role and name; nullptr when none.
    static const AtspiNode* find(const std::vector<AtspiNode>& nodes, const std::string& role,
                                 const std::string& name);
    // The first node with that role and name that shows and takes input; nullptr when none.
    static const AtspiNode* findActive(const std::vector<AtspiNode>& nodes, const std::string& role,
                                       const std::string& name);
    // The node with the keyboard focus in that window; a node with an empty role when none has
    // it (every call answered) or the window does not show.
    static AtspiNode focused(int pid, const std::string& title);
    // The node of an object met otherwise (the source of an event), its path left empty; a call
    // that fails (the object gone, its process stopped) throws std::runtime_error.
    static AtspiNode read(_AtspiAccessible* accessible);
    // The texts of every label, in order.
    static std::vector<std::string> labels(const std::vector<AtspiNode>& nodes);
};

} // namespace Qor::Test
