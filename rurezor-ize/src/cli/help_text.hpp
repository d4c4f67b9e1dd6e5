#pragma once

#include <cstdint>
#include <string>

namespace rurezor::cli {

enum class HelpTopic : std::uint8_t { Root, Daemon, Stop, Status };

/// The help page of one command, ending in a line feed.
std::string help_text(HelpTopic topic);

}  // namespace rurezor::cli
