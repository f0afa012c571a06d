#pragma once
// Reading back what the audio probe logger wrote: the entries whose operation is "audioProbe." and
// the event's name, with their JSON data.

#include <string>
#include <vector>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh::testing {

// The probe entries' names ("devices.refresh", ...), oldest first, with ":" and the phase where
// the data has one ("route.input:begin").
inline std::vector<std::string> audioProbeNames(AppLog& log) {
  std::vector<std::string> names;
  for (const auto& entry : log.entries()) {
    const QString operation = entry.operation().value_or("");
    if (!operation.startsWith("audioProbe.")) continue;
    std::string name = operation.mid(11).toStdString();
    const Json data = parseJson(entry.message().toStdString());
    if (data.is_object() && data.contains("phase")) {
      // Appended in place: g++ 12 at -O3 reports a false -Wrestrict on "text" + string.
      name += ':';
      name += data["phase"].get<std::string>();
    }
    names.push_back(name);
  }
  return names;
}

// The data of every probe entry named `name`, oldest first.
inline std::vector<Json> audioProbeData(AppLog& log, const std::string& name) {
  std::vector<Json> data;
  const QString operation = QString::fromStdString("audioProbe." + name);
  for (const auto& entry : log.entries()) {
    if (entry.operation() == operation) data.push_back(parseJson(entry.message().toStdString()));
  }
  return data;
}

}  // namespace quillmarsh::testing
