import QtQuick
import Quillmarsh.Theme
import Quillmarsh.Widgets
import Quillmarsh.Softphone.Screens

// The body of the settings screen's "Audio" card: the speaker and the microphone, each with its
// test under the list while that list is open.
Column {
    id: audio

    property Item screen

    readonly property SettingsScreenActions actions:
        screen ? SettingsCards.actionsOf(screen.state) : null

    width: parent ? parent.width : implicitWidth
    spacing: 0

    ExpandablePickerRow {
        objectName: "settings-picker-speaker"
        label: "Speaker"
        emptyText: "No options available"
        options: actions ? actions.speakerOptions : []
        selectedKey: actions ? actions.speakerSelectedKey : ""
        expanded: screen && screen.state.openPicker === SettingsPicker.Speaker
        busy: screen && screen.state.savingPicker === SettingsPicker.Speaker
        onToggle: screen._togglePicker(SettingsPicker.Speaker)
        onSelect: (option) => actions.choose(SettingsPicker.Speaker, option.key)
        extraControl: Component {
            SettingsSpeakerTest {
                active: audio.actions ? audio.actions.speakerTest : false
                onTapped: audio.actions.testSpeaker()
            }
        }
    }
    ExpandablePickerRow {
        objectName: "settings-picker-microphone"
        label: "Microphone"
        emptyText: "No options available"
        options: actions ? actions.microphoneOptions : []
        selectedKey: actions ? actions.microphoneSelectedKey : ""
        last: true
        expanded: screen && screen.state.openPicker === SettingsPicker.Microphone
        busy: screen && screen.state.savingPicker === SettingsPicker.Microphone
        onToggle: screen._togglePicker(SettingsPicker.Microphone)
        onSelect: (option) => actions.choose(SettingsPicker.Microphone, option.key)
        extraControl: Component {
            SettingsMicrophoneMeter {
                active: audio.actions ? audio.actions.testRunning : false
                level: audio.actions ? audio.actions.microphoneLevel : 0
                onTapped: audio.actions.toggleMicrophoneTest()
            }
        }
    }
}
