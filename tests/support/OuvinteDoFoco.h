#pragma once

#include "AtspiReader.h"
#include "Poll.h"

#include <chrono>
#include <functional>

struct _AtspiEvent;
struct _AtspiEventListener;

namespace Qor::Test {

// What a screen reader hears as the focus moves in another process's windows: the object of
// each focus event ("object:state-changed:focused" to true) the process sends through AT-SPI,
// read when it comes. Events are taken in while this thread waits here.
class OuvinteDoFoco {
public:
    explicit OuvinteDoFoco(int pid);
    ~OuvinteDoFoco();
    OuvinteDoFoco(const OuvinteDoFoco&) = delete;
    OuvinteDoFoco& operator=(const OuvinteDoFoco&) = delete;

    // Waits until the object of the newest focus event is one sought (an event that came
    // before the call counts); false when none came within the limit.
    bool espera(const std::function<bool(const AtspiNode&)>& procurado,
                std::chrono::milliseconds limite = timeLeft());
    // The object of the newest focus event; an empty role when none came.
    const AtspiNode& ultimo() const { return ultimo_; }
    // How many focus events came so far.
    int eventos() const { return eventos_; }

private:
    static void chegou(::_AtspiEvent* evento, void* dados);
    int pid_;
    _AtspiEventListener* ouvinte_;
    AtspiNode ultimo_;
    int eventos_ = 0;
};

} // namespace Qor::Test
