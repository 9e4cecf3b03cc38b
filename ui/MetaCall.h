// Calling an automation object through its meta-object: methods by name
// with typed arguments, properties, and a sink that hears every signal.
// Used by the control's dispatch table and by hosts that know the control
// only as a QObject.
#pragma once
#include <functional>
#include <QByteArray>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace automation {

struct CallResult {
    bool ok = false;
    bool hasValue = false; // false for a method without result
    QVariant value;
    QString error; // when !ok
};

// Converts an argument to the automation type of a parameter:
// integers are taken modulo the parameter's width (0xA000 as a 16-bit
// signed parameter is -24576), integers widen to reals, texts stay texts,
// booleans accept true/false and integers. Reals never become integers.
bool coerce(const QVariant& in, QMetaType target, QVariant& out, QString& error);

// The invokable method of that name (and argument count, when >= 0).
QMetaMethod findMethod(const QObject* object, const QByteArray& name, int argumentCount = -1);

CallResult invokeMethod(QObject* object, const QByteArray& name, const QVariantList& args);
CallResult readProperty(QObject* object, const QByteArray& name);
CallResult writeProperty(QObject* object, const QByteArray& name, const QVariant& value);

// Hears every signal of one object and hands its name and arguments to a
// callback, on the thread that emits it. Connections end with the sink.
class EventSink : public QObject {
public:
    using Callback = std::function<void(const QString& name, const QVariantList& args)>;
    EventSink(QObject* source, Callback callback, QObject* parent = nullptr);
    int qt_metacall(QMetaObject::Call call, int id, void** args) override;
    // Names of the signals heard (the source's own, not QObject's).
    QStringList signalNames() const;

private:
    QObject* m_source;
    Callback m_callback;
    QList<QMetaMethod> m_signals;
};

} // namespace automation
