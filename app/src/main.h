#pragma once
// The application's entry: what a host calls once its engine (the QML engine) and its channel
// messenger exist. It loads the root view and wires the application side of the channels.

#include <QUrl>

class QQmlApplicationEngine;

namespace quillmarsh {

class BinaryMessenger;

// Where the root view lives in the "Quillmarsh" QML module.
QUrl rootViewUrl();

// Runs the application inside `engine`, talking to the host through `messenger`. Returns false
// when the root view could not be created.
bool runApplication(QQmlApplicationEngine& engine, BinaryMessenger& messenger);

}  // namespace quillmarsh
