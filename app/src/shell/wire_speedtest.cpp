// What app/src/speedtest contributes to the application (see wiring.hpp). Owned by that library.
#include "app/src/shell/wiring.hpp"
#include "app/src/speedtest/speedtest_commands.hpp"

namespace qorb::app::shell {

void wire_speedtest(Wiring& wiring, const Services& services) {
    // The sink lives until the runtime has stopped, longer than every run that emits.
    std::shared_ptr<EventSink> events(&services.events, [](EventSink*) {});
    for (auto& c : speedtest::speedtest_commands(events)) wiring.tasks[std::string(c.name)] = c.run;
}

}  // namespace qorb::app::shell
