#pragma once
// The request wrappers of plan, order and invite-code calls: the panel wrapper's base ranking,
// headers, refusal rule and failure texts, with a fixed sender (GET or JSON POST), the
// Authorization value always sent, the reply's `data` returned as it is (any JSON type) and no
// log line for a failed base.
#include <QString>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>

#include "account/panel_request.hpp"
#include "account/session_store.hpp"
#include "foundation/task.hpp"

namespace brenlow::account {

using OrderReply = std::expected<boost::json::value, AccountError>;

foundation::Task<OrderReply> orderRequest(PanelService& panel, QString path, QString authorization);
// `bareReply`: a 200 reply without the success status that carries both `type` and `data` is the
// result as a whole (checkout answers that way for some payment methods).
foundation::Task<OrderReply> orderPostRequest(PanelService& panel, QString path, boost::json::object body,
                                              QString authorization, bool bareReply);

}  // namespace brenlow::account
