// The JSON type of the daemon's documents (configurations, rule sets, reports). Object keys stay in
// sorted order, and an array element keeps its address while other elements are added or erased,
// so a job may point at its rule set inside a configuration document that keeps changing.
// Converts implicitly to and from nlohmann::json, the type of the REST client's answers.
#pragma once

#include <map>

#include <boost/container/stable_vector.hpp>
#include <nlohmann/json.hpp>

namespace qv {

using json = nlohmann::basic_json<std::map, boost::container::stable_vector>;

} // namespace qv
