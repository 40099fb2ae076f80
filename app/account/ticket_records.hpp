#pragma once
// Support tickets as the chat shows them, read leniently from the ticket API's replies: integers
// in any form (0 when unreadable), the message list under `message` or `messages`.
#include <QList>
#include <QString>
#include <QtGlobal>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>

namespace brenlow::account {

struct TicketMessage {
    qint64 id = 0;
    bool isMe = false;  // the user's own message; support's otherwise
    QString message;
    qint64 createdAt = 0;  // Unix seconds
    bool operator==(const TicketMessage&) const = default;
};

struct TicketRecord {
    qint64 id = 0;
    qint64 status = 0;  // 1: closed
    QList<TicketMessage> messages;
    bool closed() const { return status == 1; }
    bool operator==(const TicketRecord&) const = default;
};

// A ticket object; a message that is not an object fails the whole read. Anything other than an
// object reads as the empty ticket.
std::expected<TicketRecord, QString> ticketFromJson(const boost::json::value& value);
// The reply of the list request: the list itself, or an object holding it under `data`; anything
// else is an empty list. An element that is not an object fails the read.
std::expected<QList<TicketRecord>, QString> ticketListFromJson(const boost::json::value& data);

// The id of the ticket's last message; 0 without a ticket or messages.
qint64 lastMessageId(const std::optional<TicketRecord>& ticket);

// "2024-03-05 09:07" in local time; empty for times below 1.
QString ticketTimeText(qint64 createdAt);

}  // namespace brenlow::account
