// A stand-in dispatcher with the one command the window needs to show a
// page: `machine`, answered from the machine profile without contacting the
// gateway. The full dispatcher with all commands replaces it.
#pragma once

#include "dispatcher.hpp"

namespace tolvek::app {

class StubDispatcher final : public CommandDispatcher {
public:
    bool dispatch(CommandCall& call) override;
};

}  // namespace tolvek::app
