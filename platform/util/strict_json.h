// JSON texts that must mean one thing only: a member name given twice in an
// object lets two readers take different values (the first or the last), so
// texts whose meaning decides something (the claims of a token) are refused
// outright when they repeat one.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

namespace Groundwork {

// Parses `text` as one JSON object into `out`. False when it is not valid
// JSON, not an object, or any object in it names a member twice.
bool ParseStrictJsonObject(std::string_view text, boost::json::object& out);

}  // namespace Groundwork
