/*
 * Hands out one registrar per plug-in name, made at the first request, all of them sharing the
 * registry's messenger.
 */
#include "quillmarsh/engine/plugin_registrar.h"

#include <utility>

namespace quillmarsh {

PluginRegistrar::PluginRegistrar(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(messenger) {}

PluginRegistry::PluginRegistry(BinaryMessenger& messenger) : messenger_(messenger) {}

PluginRegistrar& PluginRegistry::registrarForPlugin(std::string_view name) {
  for (const auto& registrar : registrars_) {
    if (registrar->name() == name) return *registrar;
  }
  // Each registrar has its own allocation, so references returned earlier stay valid when the
  // vector grows; appending keeps names() in order of first request.
  registrars_.push_back(std::make_unique<PluginRegistrar>(std::string(name), messenger_));
  return *registrars_.back();
}

std::vector<std::string> PluginRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(registrars_.size());
  for (const auto& registrar : registrars_) names.push_back(registrar->name());
  return names;
}

}  // namespace quillmarsh
