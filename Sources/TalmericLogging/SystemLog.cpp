/*
 * Chooses once per process where system log messages go: the systemd journal, syslog or nowhere.
 * live() binds that choice and a pair of names into two callables, one telling whether a type is
 * enabled and one writing a message. The writer turns the type into a syslog priority and passes
 * the text to the chosen sink.
 */
#include "TalmericLogging/SystemLog.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#if defined(TALMERIC_HAVE_SYSTEMD)
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#endif

namespace talmeric {
namespace {

enum class Sink { none, journal, syslog };

Sink processSink() {
    // The static is initialized once, even with several threads calling, so later changes to the
    // environment or the sockets have no effect. "off" beats both sinks, and the journal is
    // preferred to syslog where it is built in.
    static const Sink sink = [] {
        const char* setting = std::getenv("TALMERIC_SYSTEM_LOG");
        if (setting != nullptr && std::string_view(setting) == "off") return Sink::none;
#if defined(TALMERIC_HAVE_SYSTEMD)
        if (access("/run/systemd/journal/socket", F_OK) == 0) return Sink::journal;
#endif
        if (access("/dev/log", F_OK) == 0) return Sink::syslog;
        return Sink::none;
    }();
    return sink;
}

int priority(SystemLog::Type type) {
    switch (type) {
        case SystemLog::Type::default_:
            return LOG_NOTICE;
        case SystemLog::Type::info:
            return LOG_INFO;
        case SystemLog::Type::error:
            return LOG_ERR;
    }
    // Reached only by a value outside the enumeration.
    return LOG_NOTICE;
}

#if defined(TALMERIC_HAVE_SYSTEMD)
void writeJournal(const std::string& subsystem, const std::string& category, SystemLog::Type type,
                  std::string_view message) {
    // sd_journal_sendv takes each field as raw bytes, so nothing in the message is read as
    // a format directive.
    const std::string fields[] = {
        "MESSAGE=" + std::string(message),    "PRIORITY=" + std::to_string(priority(type)),
        "SYSLOG_IDENTIFIER=talmeric-capture", "TALMERIC_SUBSYSTEM=" + subsystem,
        "TALMERIC_CATEGORY=" + category,
    };
    // The vectors point into fields, which must stay alive until the send returns. The const_cast
    // is needed because iov_base is a non-const pointer.
    iovec vectors[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        vectors[i].iov_base = const_cast<char*>(fields[i].data());
        vectors[i].iov_len = fields[i].size();
    }
    sd_journal_sendv(vectors, static_cast<int>(std::size(fields)));
}
#endif

void writeSyslog(const std::string& subsystem, const std::string& category, SystemLog::Type type,
                 std::string_view message) {
    // No openlog(): an application embedding the library keeps its own identifier, and the
    // subsystem and category lead the text instead.
    const std::string text = subsystem + "/" + category + ": " + std::string(message);
    // The fixed "%s" format keeps percent signs in the message from being read as directives.
    syslog(LOG_USER | priority(type), "%s", text.c_str());
}

}  // namespace

SystemLog SystemLog::live(std::string subsystem, std::string category) {
    const Sink sink = processSink();
    if (sink == Sink::none) {
        // Reporting every type as disabled lets callers skip the write.
        return SystemLog{[](Type) { return false; }, [](Type, std::string_view) {}};
    }
    // Copying the writer copies a pointer to the names instead of two strings.
    auto names = std::make_shared<const std::pair<std::string, std::string>>(std::move(subsystem),
                                                                             std::move(category));
    return SystemLog{
        [](Type) { return true; },
        [sink, names](Type type, std::string_view message) {
            try {
#if defined(TALMERIC_HAVE_SYSTEMD)
                if (sink == Sink::journal) {
                    writeJournal(names->first, names->second, type, message);
                    // Keeps a journal message from being sent to syslog as well.
                    return;
                }
#else
                static_cast<void>(sink);
#endif
                writeSyslog(names->first, names->second, type, message);
            } catch (...) {
                // A message that cannot be assembled is dropped; the system log never fails
                // its caller.
            }
        },
    };
}

}  // namespace talmeric
