#include "GraphicalSession.h"

#include <QByteArray>
#include <QString>
#include <cstdlib>
#include <vector>

namespace roduvera {

namespace {

constexpr const char* kNoDisplay =
    "[roduvera] no display could be opened: the tray application needs a graphical session "
    "(from a terminal, use roduvera on, off, status or run)";

// A message Qt wrote while the display was being opened, kept to be written afterwards.
struct HeldMessage {
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

// Qt's message handler is a plain function, so what it needs while the display is being opened
// lives here, and only for that time.
struct Opening {
    Log& log;
    std::vector<HeldMessage> held;
};
Opening* opening = nullptr;

// Qt ends a failed platform start with a fatal message, after which it aborts; this ends the
// process first.
void holdBack(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        opening->log.line(kNoDisplay, Log::Priority::error);
        std::_Exit(1);
    }
    opening->held.push_back({type, QByteArray(context.file), context.line,
                             QByteArray(context.function), QByteArray(context.category), text});
}

}  // namespace

std::unique_ptr<QApplication> GraphicalSession::open(int& argc, char** argv, Log& log) {
    Opening state{log, {}};
    opening = &state;
    const QtMessageHandler previous = qInstallMessageHandler(holdBack);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    opening = nullptr;
    if (previous == nullptr) {
        return app;
    }
    for (const HeldMessage& m : state.held) {
        const QMessageLogContext context(m.file.isNull() ? nullptr : m.file.constData(), m.line,
                                         m.function.isNull() ? nullptr : m.function.constData(),
                                         m.category.isNull() ? nullptr : m.category.constData());
        previous(m.type, context, m.text);
    }
    return app;
}

}  // namespace roduvera
