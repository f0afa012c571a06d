#pragma once
// What a host hands each native plug-in it registers: the plug-in's registration name and the
// messenger its channels use. An engine keeps one registrar per name and remembers the order in
// which the host asked for them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/engine/method_channel.h"

namespace quillmarsh {

class PluginRegistrar {
 public:
  PluginRegistrar(std::string name, BinaryMessenger& messenger);
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  const std::string& name() const { return name_; }
  BinaryMessenger& messenger() const { return messenger_; }

 private:
  std::string name_;
  BinaryMessenger& messenger_;
};

// A plug-in's entry: it opens its channels on the registrar's messenger.
using PluginRegistration = void (*)(PluginRegistrar& registrar);

class PluginRegistry {
 public:
  explicit PluginRegistry(BinaryMessenger& messenger);

  // The registrar for `name`, made at the first request; later requests get the same one.
  PluginRegistrar& registrarForPlugin(std::string_view name);

  // The names asked for, each once, in the order of their first request.
  std::vector<std::string> names() const;

 private:
  BinaryMessenger& messenger_;
  std::vector<std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace quillmarsh
