/*
 * Runs each storage operation as one QtKeychain job: makeJob configures it, finish awaits it, and
 * the operation then judges the job's error. The job belongs to the operation's coroutine, so its
 * error and text can still be read after it finished. A missing entry reads as none and counts as
 * removed; other errors go through raise.
 */
#include "quillmarsh/secure_storage/keychain_secure_storage.h"

#include <memory>

#include <qt6keychain/keychain.h>

#include "quillmarsh/core/completer.h"

namespace quillmarsh {

namespace {

// Leaves deletion to the event loop: the coroutine may resume from within the job's own `finished`
// signal, and deleting the job there would destroy an object that is still emitting.
struct LaterDelete {
  void operator()(QObject* object) const { object->deleteLater(); }
};

template <typename Job>
using JobPointer = std::unique_ptr<Job, LaterDelete>;

template <typename Job>
JobPointer<Job> makeJob(const QString& service, const QString& name) {
  JobPointer<Job> job(new Job(service));
  // JobPointer owns the job; if it also deleted itself, reading its error afterwards would touch a
  // dead object.
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(name);
  return job;
}

// Starts the job and completes when it has finished, whether it succeeded or not.
QCoro::Task<> finish(QKeychain::Job& job) {
  auto done = std::make_shared<Completer<>>();
  // Connected before start(), so that an early finish is not missed.
  QObject::connect(&job, &QKeychain::Job::finished, &job, [done]() {
    if (!done->isCompleted()) done->complete();
  });
  job.start();
  co_await done->future();
}

[[noreturn]] void raise(const QKeychain::Job& job) {
  const QString message = job.errorString();
  throw SecureStoragePlatformError(QString::number(int(job.error())),
                                   message.isEmpty() ? std::nullopt : std::optional(message));
}

}  // namespace

KeychainSecureStorage::KeychainSecureStorage(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStorage::read(QString name) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, name);
  co_await finish(*job);
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) raise(*job);
  co_return job->textData();
}

QCoro::Task<> KeychainSecureStorage::write(QString name, QString value) {
  auto job = makeJob<QKeychain::WritePasswordJob>(service_, name);
  job->setTextData(value);
  co_await finish(*job);
  if (job->error() != QKeychain::NoError) raise(*job);
}

QCoro::Task<> KeychainSecureStorage::remove(QString name) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(service_, name);
  co_await finish(*job);
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) raise(*job);
}

}  // namespace quillmarsh
