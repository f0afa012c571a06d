#pragma once
// The system's trust anchors, for a TLS configuration that adds anchors of its own. Qt loads the
// system's roots on demand only while a configuration names none; one that adds an anchor must
// name them all, and Qt reads and parses the whole system store on every call (a few hundred
// certificates, for every client and every socket). The store is read once per process, on a
// worker thread: it takes a good part of a second on a loaded machine, which the event loop
// should spend drawing.

#include <QList>
#include <QSslCertificate>

#include <QCoro/QCoroTask>

namespace quillmarsh {

// Completes with the system's roots once they are read; the first call starts the read on a
// worker thread and the loop goes on meanwhile. Every call sees the same list.
QCoro::Task<QList<QSslCertificate>> readSystemTrustAnchors();

// The system's roots as they were at the first read: waits for a read in flight (or makes it
// on this thread when none has started). Safe from any thread.
QList<QSslCertificate> systemTrustAnchors();

// The system's roots followed by `extra`.
QList<QSslCertificate> systemTrustAnchorsWith(const QList<QSslCertificate>& extra);

}  // namespace quillmarsh
