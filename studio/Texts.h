// Small text rules the studio's panels share.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>
#include <string>

namespace studio {

// A byte typed into a hex cell: "3f", "0x3F", "a"; nothing for anything else.
inline std::optional<uint8_t> hexByte(const QVariant &value) {
    QString text = value.toString().trimmed();
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        text = text.mid(2);
    bool ok = false;
    const uint byte = text.toUInt(&ok, 16);
    if (!ok || text.isEmpty() || text.size() > 2)
        return std::nullopt;
    return static_cast<uint8_t>(byte);
}

// A message of the buslink program's shared parts without its terminal
// prefix "Error: ": the window shows it as the text of a failure.
inline QString plainMessage(const std::string &message) {
    const QString text = QString::fromStdString(message);
    return text.startsWith(QLatin1String("Error: ")) ? text.mid(7) : text;
}

}  // namespace studio
