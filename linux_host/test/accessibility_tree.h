#pragma once
// The program's real window as a test reads it: its accessibility tree over the accessibility bus
// of the D-Bus session the test runs in (AT-SPI), each accessible with its name, box, role and
// state. Only what is showing counts; every call is bounded.
//
//   AccessibilityTree tree(program.processId());
//   tree.topmost("Merge calls")          // the topmost showing accessible of that name
//   tree.showing()                       // everything showing, in the tree's order
//   tree.text(*tree.topmost("Password"))  // the text it tells assistive technology

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>
#include <QRect>
#include <QString>

#include <algorithm>
#include <optional>
#include <vector>

namespace quillmarsh::host {

// What the window shows, as AT-SPI reports it: an accessible's name and its box on the screen.
struct Shown {
  QString name;
  QRect box;
  uint role = 0;
  // The first word of its AT-SPI state set.
  uint states = 0;
  // The second word (AT-SPI's states 32 to 63).
  uint moreStates = 0;
  // Its object on the accessibility bus.
  QString path;
  // AT-SPI's state bit 8: enabled (a disabled button is still showing).
  bool enabled() const { return (states & (1u << 8)) != 0; }
  // AT-SPI's state bit 12: it holds the keyboard focus.
  bool focused() const { return (states & (1u << 12)) != 0; }
  // AT-SPI's state bit 11: it can take the keyboard focus.
  bool focusable() const { return (states & (1u << 11)) != 0; }
  // AT-SPI's state bit 4: checked (a chosen option, a switched-on toggle).
  bool checked() const { return (states & (1u << 4)) != 0; }
  // AT-SPI's state 41: it can be checked.
  bool checkable() const { return (moreStates & (1u << (41 - 32))) != 0; }
  // AT-SPI's text entry roles (password text, text, entry).
  bool editable() const { return role == 40 || role == 61 || role == 79; }
  QPoint centre() const { return box.center(); }
};

// The program's accessibility tree, read over the accessibility bus of the D-Bus session the
// test runs in. Only what is showing counts; every call is bounded.
class AccessibilityTree {
 public:
  explicit AccessibilityTree(qint64 pid) : pid_(static_cast<uint>(pid)) {}
  ~AccessibilityTree() {
    if (connected_) QDBusConnection::disconnectFromBus(QStringLiteral("quillmarsh-a11y"));
  }

  // Everything showing, in the tree's order; empty while the program is not on the bus yet.
  std::vector<Shown> showing() {
    std::vector<Shown> found = everything();
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const Shown& item) { return item.name.isEmpty(); }),
                found.end());
    return found;
  }

  // Everything showing, named or not, in the tree's order; with `hiddenToo`, what is in the tree
  // but not showing as well.
  std::vector<Shown> everything(bool hiddenToo = false) {
    std::vector<Shown> found;
    if (!findProgram()) return found;
    int budget = 6000;
    walk(QStringLiteral("/org/a11y/atspi/accessible/root"), 0, budget, found, hiddenToo);
    return found;
  }

  // The text `item` tells assistive technology (AT-SPI's Text interface, all of it), or nothing
  // when it has no text interface.
  std::optional<QString> text(const Shown& item) {
    if (!findProgram()) return std::nullopt;
    const QDBusMessage answer = call(item.path, QStringLiteral("org.a11y.atspi.Text"),
                                     QStringLiteral("GetText"), {0, -1});
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
      return std::nullopt;
    }
    return answer.arguments().front().toString();
  }

  // The topmost showing accessible named `name` (matched whole), if any.
  std::optional<Shown> topmost(const QString& name, bool editable = false) {
    std::optional<Shown> best;
    for (const Shown& item : showing()) {
      if (item.name != name || (editable && !item.editable())) continue;
      if (!best || item.box.top() < best->box.top()) best = item;
    }
    return best;
  }

 private:
  QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service_, path, interface, method);
    message.setArguments(arguments);
    return bus().call(message, QDBus::Block, 3000);
  }

  QDBusConnection bus() const { return QDBusConnection(QStringLiteral("quillmarsh-a11y")); }

  bool connectBus() {
    if (connected_) return true;
    QDBusMessage address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
        QDBus::Block, 3000);
    if (address.type() != QDBusMessage::ReplyMessage || address.arguments().isEmpty()) return false;
    QDBusConnection connection = QDBusConnection::connectToBus(
        address.arguments().front().toString(), QStringLiteral("quillmarsh-a11y"));
    connected_ = true;
    return connection.isConnected();
  }

  // The program's connection on the accessibility bus: the one its process owns.
  bool findProgram() {
    if (!service_.isEmpty()) return true;
    if (!connectBus() || !bus().isConnected()) return false;
    const QStringList names = bus().interface()->registeredServiceNames().value();
    for (const QString& name : names) {
      if (!name.startsWith(u':')) continue;
      if (bus().interface()->servicePid(name).value() == pid_) {
        service_ = name;
        return true;
      }
    }
    return false;
  }

  static uint stateWord(const QDBusMessage& state, int index) {
    if (state.type() != QDBusMessage::ReplyMessage || state.arguments().isEmpty()) return 0;
    QList<uint> words;
    state.arguments().front().value<QDBusArgument>() >> words;
    return words.size() > index ? words.at(index) : 0u;
  }

  static bool isShowing(const QDBusMessage& state) {
    if (state.type() != QDBusMessage::ReplyMessage || state.arguments().isEmpty()) return false;
    QList<uint> words;
    state.arguments().front().value<QDBusArgument>() >> words;
    // AT-SPI's state bits: 25 showing, 30 visible.
    return !words.isEmpty() && (words.front() & (1u << 25)) != 0 &&
           (words.front() & (1u << 30)) != 0;
  }

  void walk(const QString& path, int depth, int& budget, std::vector<Shown>& found,
            bool hiddenToo) {
    if (depth > 80 || --budget < 0) return;
    const QString accessible = QStringLiteral("org.a11y.atspi.Accessible");
    const QDBusMessage state = call(path, accessible, QStringLiteral("GetState"));
    if (depth > 0 && !hiddenToo && !isShowing(state)) return;
    const QDBusMessage name = call(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("Get"), {accessible, QStringLiteral("Name")});
    {
      QString text;
      if (name.type() == QDBusMessage::ReplyMessage && !name.arguments().isEmpty()) {
        text = name.arguments().front().value<QDBusVariant>().variant().toString();
      }
      const QDBusMessage extents = call(path, QStringLiteral("org.a11y.atspi.Component"),
                                        QStringLiteral("GetExtents"), {QVariant::fromValue(0u)});
      QRect box;
      if (extents.type() == QDBusMessage::ReplyMessage && !extents.arguments().isEmpty()) {
        int x = 0, y = 0, width = 0, height = 0;
        const QDBusArgument argument = extents.arguments().front().value<QDBusArgument>();
        argument.beginStructure();
        argument >> x >> y >> width >> height;
        argument.endStructure();
        box = QRect(x, y, width, height);
      }
      const QDBusMessage role = call(path, accessible, QStringLiteral("GetRole"));
      found.push_back({text, box,
                       role.arguments().isEmpty() ? 0u : role.arguments().front().toUInt(),
                       stateWord(state, 0), stateWord(state, 1), path});
    }
    const QDBusMessage children = call(path, accessible, QStringLiteral("GetChildren"));
    if (children.type() != QDBusMessage::ReplyMessage || children.arguments().isEmpty()) return;
    std::vector<QString> paths;
    const QDBusArgument list = children.arguments().front().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      QString owner;
      QDBusObjectPath child;
      list.beginStructure();
      list >> owner >> child;
      list.endStructure();
      if (owner == service_) paths.push_back(child.path());
    }
    list.endArray();
    for (const QString& child : paths) walk(child, depth + 1, budget, found, hiddenToo);
  }

  uint pid_;
  bool connected_ = false;
  QString service_;
};

}  // namespace quillmarsh::host
