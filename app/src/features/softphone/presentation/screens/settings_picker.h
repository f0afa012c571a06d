#pragma once
// The settings screen's pickers: the frame (SettingsScreenState) holds which one is open and which
// one is applying a choice, and the cards' actions (SettingsScreenActions) name the one they
// apply. QML reads and passes them by name:
//
//   expanded: screen.state.openPicker === SettingsPicker.Speaker
//   onSelect: (option) => actions.choose(SettingsPicker.Speaker, option.key)

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace quillmarsh {

// In the order the screen shows them. A meta-enumeration in a namespace of its own, its values
// repeated under the capitalised names QML reads. `noPicker` is "none" where QML reads or writes a
// picker; C++ holds none as an empty optional.
namespace settings_picker_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(SettingsPicker)
enum class SettingsPicker {
  device,
  callerId,
  speaker,
  microphone,
  noPicker = -1,
  Device = device,
  CallerId = callerId,
  Speaker = speaker,
  Microphone = microphone,
  NoPicker = noPicker
};
Q_ENUM_NS(SettingsPicker)
}  // namespace settings_picker_enum
using settings_picker_enum::SettingsPicker;

// The picker `value` names; none for noPicker and for any value that names no picker.
constexpr std::optional<SettingsPicker> pickerOrNone(SettingsPicker value) {
  switch (value) {
    case SettingsPicker::device:
    case SettingsPicker::callerId:
    case SettingsPicker::speaker:
    case SettingsPicker::microphone:
      return value;
    case SettingsPicker::noPicker:
      break;
  }
  return std::nullopt;
}

// The picker, or noPicker for none.
constexpr SettingsPicker pickerOrNoPicker(std::optional<SettingsPicker> picker) {
  return picker.value_or(SettingsPicker::noPicker);
}

}  // namespace quillmarsh
