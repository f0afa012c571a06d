#pragma once
// The system's trust anchors, for a TLS configuration that adds anchors of its own. Qt loads the
// system's roots on demand only while a configuration names none; one that adds an anchor must
// name them all, and Qt reads and parses the whole system store on every call (a few hundred
// certificates, for every client and every socket). The store is read once per process.

#include <QList>
#include <QSslCertificate>

namespace quillmarsh {

// The system's roots as they were at the first call. Safe from any thread.
QList<QSslCertificate> systemTrustAnchors();

// The system's roots followed by `extra`.
QList<QSslCertificate> systemTrustAnchorsWith(const QList<QSslCertificate>& extra);

}  // namespace quillmarsh
