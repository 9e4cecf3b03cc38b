#include "ui/MetaCall.h"

#include <cstdint>

namespace automation {
namespace {

bool isIntegerType(int id) {
    switch (id) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// The integer as 64 bits; unsigned values keep their bit pattern.
int64_t integerBits(const QVariant& v) {
    switch (v.metaType().id()) {
    case QMetaType::ULongLong:
        return static_cast<int64_t>(v.toULongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return static_cast<int64_t>(v.toULongLong());
    default:
        return v.toLongLong();
    }
}

} // namespace

bool coerce(const QVariant& in, QMetaType target, QVariant& out, QString& error) {
    const int from = in.metaType().id();
    const int to = target.id();
    const bool fromInteger = isIntegerType(from);
    const bool fromBool = from == QMetaType::Bool;
    const bool fromReal = from == QMetaType::Double || from == QMetaType::Float;
    switch (to) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::UChar: {
        if (!fromInteger && !fromBool) {
            error = QStringLiteral("an integer is expected");
            return false;
        }
        const int64_t bits = fromBool ? (in.toBool() ? 1 : 0) : integerBits(in);
        // Narrowing through the unsigned type of the same width is the
        // modulo rule, without relying on implementation-defined casts.
        switch (to) {
        case QMetaType::Short:
            out = QVariant::fromValue<short>(static_cast<short>(static_cast<uint16_t>(bits)));
            break;
        case QMetaType::UShort:
            out = QVariant::fromValue<ushort>(static_cast<uint16_t>(bits));
            break;
        case QMetaType::Int:
            out = QVariant::fromValue<int>(static_cast<int>(static_cast<uint32_t>(bits)));
            break;
        case QMetaType::UInt:
            out = QVariant::fromValue<uint>(static_cast<uint32_t>(bits));
            break;
        case QMetaType::UChar:
            out = QVariant::fromValue<uchar>(static_cast<uint8_t>(bits));
            break;
        default:
            out = QVariant::fromValue<qlonglong>(bits);
            break;
        }
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        double value = 0.0;
        if (fromReal)
            value = in.toDouble();
        else if (fromInteger)
            value = static_cast<double>(integerBits(in));
        else {
            error = QStringLiteral("a number is expected");
            return false;
        }
        out = to == QMetaType::Double ? QVariant::fromValue<double>(value)
                                      : QVariant::fromValue<float>(static_cast<float>(value));
        return true;
    }
    case QMetaType::Bool:
        if (fromBool || fromInteger) {
            out = QVariant::fromValue<bool>(fromBool ? in.toBool() : integerBits(in) != 0);
            return true;
        }
        error = QStringLiteral("true, false or an integer is expected");
        return false;
    case QMetaType::QString:
        if (from == QMetaType::QString) {
            out = in;
            return true;
        }
        error = QStringLiteral("a text is expected");
        return false;
    default:
        if (from == to) {
            out = in;
            return true;
        }
        error = QStringLiteral("unsupported parameter type %1").arg(QString::fromLatin1(target.name()));
        return false;
    }
}

QMetaMethod findMethod(const QObject* object, const QByteArray& name, int argumentCount) {
    const QMetaObject* meta = object->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        QMetaMethod m = meta->method(i);
        if (m.methodType() != QMetaMethod::Method && m.methodType() != QMetaMethod::Slot)
            continue;
        if (m.access() != QMetaMethod::Public || m.name() != name)
            continue;
        if (argumentCount >= 0 && m.parameterCount() != argumentCount)
            continue;
        return m;
    }
    return QMetaMethod();
}

CallResult invokeMethod(QObject* object, const QByteArray& name, const QVariantList& args) {
    CallResult result;
    QMetaMethod method = findMethod(object, name, static_cast<int>(args.size()));
    if (!method.isValid()) {
        QMetaMethod any = findMethod(object, name);
        result.error =
            any.isValid()
                ? QStringLiteral("%1 takes %2 argument(s)").arg(QString::fromLatin1(name)).arg(any.parameterCount())
                : QStringLiteral("unknown call \"%1\"").arg(QString::fromLatin1(name));
        return result;
    }
    if (args.size() > 10) {
        result.error = QStringLiteral("too many arguments");
        return result;
    }
    QVariantList bound;
    for (int i = 0; i < args.size(); ++i) {
        QVariant value;
        QString error;
        if (!coerce(args[i], method.parameterMetaType(i), value, error)) {
            result.error = QStringLiteral("argument %1 of %2: %3").arg(i + 1).arg(QString::fromLatin1(name), error);
            return result;
        }
        bound.append(value);
    }
    QGenericArgument a[10];
    QByteArray typeNames[10];
    for (int i = 0; i < bound.size(); ++i) {
        typeNames[i] = method.parameterMetaType(i).name();
        a[i] = QGenericArgument(typeNames[i].constData(), bound[i].constData());
    }
    const QMetaType returnType = method.returnMetaType();
    const bool hasValue = returnType.isValid() && returnType.id() != QMetaType::Void;
    QVariant ret = hasValue ? QVariant(returnType) : QVariant();
    QByteArray returnName = hasValue ? QByteArray(returnType.name()) : QByteArray();
    QGenericReturnArgument r =
        hasValue ? QGenericReturnArgument(returnName.constData(), ret.data()) : QGenericReturnArgument();
    if (!method.invoke(object, Qt::DirectConnection, r, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9])) {
        result.error = QStringLiteral("%1 could not be called").arg(QString::fromLatin1(name));
        return result;
    }
    result.ok = true;
    result.hasValue = hasValue;
    result.value = ret;
    return result;
}

CallResult readProperty(QObject* object, const QByteArray& name) {
    CallResult result;
    const QMetaObject* meta = object->metaObject();
    int index = meta->indexOfProperty(name.constData());
    if (index < meta->propertyOffset()) {
        result.error = QStringLiteral("unknown property \"%1\"").arg(QString::fromLatin1(name));
        return result;
    }
    result.value = meta->property(index).read(object);
    result.ok = result.value.isValid();
    result.hasValue = true;
    if (!result.ok)
        result.error = QStringLiteral("property \"%1\" cannot be read").arg(QString::fromLatin1(name));
    return result;
}

CallResult writeProperty(QObject* object, const QByteArray& name, const QVariant& value) {
    CallResult result;
    const QMetaObject* meta = object->metaObject();
    int index = meta->indexOfProperty(name.constData());
    if (index < meta->propertyOffset()) {
        result.error = QStringLiteral("unknown property \"%1\"").arg(QString::fromLatin1(name));
        return result;
    }
    QMetaProperty property = meta->property(index);
    QVariant bound;
    if (!coerce(value, property.metaType(), bound, result.error))
        return result;
    if (!property.write(object, bound)) {
        result.error = QStringLiteral("property \"%1\" cannot be written").arg(QString::fromLatin1(name));
        return result;
    }
    result.ok = true;
    return result;
}

EventSink::EventSink(QObject* source, Callback callback, QObject* parent)
    : QObject(parent), m_source(source), m_callback(std::move(callback)) {
    const QMetaObject* meta = source->metaObject();
    // Only the signals the object's own class declares: QObject's
    // destroyed() and QWidget's signals are no automation events.
    const int first = meta->methodOffset();
    for (int i = first; i < meta->methodCount(); ++i) {
        QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal)
            continue;
        const int slot = QObject::staticMetaObject.methodCount() + static_cast<int>(m_signals.size());
        if (QMetaObject::connect(source, i, this, slot, Qt::DirectConnection))
            m_signals.append(method);
    }
}

int EventSink::qt_metacall(QMetaObject::Call call, int id, void** args) {
    id = QObject::qt_metacall(call, id, args);
    if (id < 0 || call != QMetaObject::InvokeMetaMethod)
        return id;
    if (id < m_signals.size()) {
        const QMetaMethod& method = m_signals[id];
        QVariantList values;
        for (int i = 0; i < method.parameterCount(); ++i)
            values.append(QVariant(method.parameterMetaType(i), args[i + 1]));
        if (m_callback)
            m_callback(QString::fromLatin1(method.name()), values);
    }
    return -1;
}

QStringList EventSink::signalNames() const {
    QStringList names;
    for (const auto& m : m_signals)
        names.append(QString::fromLatin1(m.name()));
    return names;
}

} // namespace automation
