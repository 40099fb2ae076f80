/*
 * Turns parsed ticket JSON into plain records. ticketListFromJson unwraps the list and hands each
 * element to ticketFromJson; one bad element or message turns the whole read into an error text.
 * Missing or odd fields fall back to defaults instead. The two helpers at the end work on finished
 * records.
 */
#include "account/ticket_records.hpp"

#include <QDateTime>
#include <boost/json/object.hpp>

#include "account/account_state.hpp"
#include "foundation/json_text.hpp"

namespace brenlow::account {

namespace json = boost::json;
using foundation::jsontext::member;
using foundation::jsontext::textOf;

std::expected<TicketRecord, QString> ticketFromJson(const json::value& value) {
    TicketRecord t;
    if (!value.is_object()) return t;
    const json::object& o = value.as_object();
    t.id = intOf(o.if_contains("id"));
    t.status = intOf(o.if_contains("status"));
    const json::value* list = o.if_contains("message");
    // Consulted only when `message` is absent: a `message` that is present but not an array gives
    // a ticket without messages.
    if (!list) list = o.if_contains("messages");
    if (!list || !list->is_array()) return t;
    for (const json::value& m : list->as_array()) {
        if (!m.is_object())
            return std::unexpected(QStringLiteral("ticket %1: a message is not an object").arg(t.id));
        const json::object& mo = m.as_object();
        TicketMessage msg;
        msg.id = intOf(mo.if_contains("id"));
        const json::value* me = mo.if_contains("is_me");
        // true, 1 and 1.0 count as the user's own; the string "1" does not.
        msg.isMe = me && ((me->is_bool() && me->get_bool()) || (me->is_int64() && me->get_int64() == 1) ||
                          (me->is_uint64() && me->get_uint64() == 1) ||
                          (me->is_double() && me->get_double() == 1.0));
        const json::value* text = member(mo, "message");
        msg.message = text ? textOf(*text) : QString();
        msg.createdAt = intOf(mo.if_contains("created_at"));
        t.messages << msg;
    }
    return t;
}

std::expected<QList<TicketRecord>, QString> ticketListFromJson(const json::value& data) {
    const json::value* list = &data;
    if (data.is_object()) list = data.as_object().if_contains("data");
    QList<TicketRecord> out;
    if (!list || !list->is_array()) return out;
    for (const json::value& v : list->as_array()) {
        // Checked here because ticketFromJson would accept a non-object as an empty ticket with id
        // 0.
        if (!v.is_object())
            return std::unexpected(QStringLiteral("ticket list: an element is not an object"));
        auto t = ticketFromJson(v);
        if (!t) return std::unexpected(t.error());
        out << *t;
    }
    return out;
}

qint64 lastMessageId(const std::optional<TicketRecord>& ticket) {
    if (!ticket || ticket->messages.isEmpty()) return 0;
    return ticket->messages.last().id;
}

// 1709629659 on a machine set to UTC gives "2024-03-05 09:07", the seconds dropped. An unreadable
// time was stored as 0 and so shows as blank, not as 1970.
QString ticketTimeText(qint64 createdAt) {
    if (createdAt < 1) return {};
    return QDateTime::fromSecsSinceEpoch(createdAt).toLocalTime().toString(
        QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace brenlow::account
