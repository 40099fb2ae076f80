#pragma once
// Reading tessel's JSON tolerantly: a member may carry a number as a number or as text, a flag as
// a boolean, a number or text; a missing member reads as 0, false or the empty text.

#include <QString>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace brenlow::connection {

qint64 toIntValue(const boost::json::value* v);
double toRealValue(const boost::json::value* v);
bool parseFlag(const boost::json::value* v);
QString trimmedText(const boost::json::value* v);

// The same readers by member name; a missing member is a null value.
qint64 intMember(const boost::json::object& o, std::string_view key);
double realMember(const boost::json::object& o, std::string_view key);
bool flagMember(const boost::json::object& o, std::string_view key);
QString textMember(const boost::json::object& o, std::string_view key);

}  // namespace brenlow::connection
