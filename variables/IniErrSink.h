// The configuration reader's error call, as the parsers of this folder see it.
//
// Parsers report a configuration error with a message of the message table and
// one argument; the reader formats the message in the current language, logs
// it and counts the error, and the parser goes on. The configuration reader
// installs itself as the sink while it reads; tests install a recording fake.
// With no sink installed errors are dropped.
//
// Thread safety: installing a sink is not meant to race with reports; a sink
// is called on the reporting thread.
#pragma once

#include <string>
#include <string_view>

namespace kelda {

class IniErrSink {
public:
    virtual ~IniErrSink() = default;
    // message: index into the message table; argument: the one %s argument.
    // Must not throw.
    virtual void IniErr(int message, std::u16string_view argument) = 0;
    // The same against the configuration line being read (the reader adds
    // the current key and value).
    virtual void IniErrLN(int message, std::u16string_view argument) { IniErr(message, argument); }
};

// Installs sink (may be null) and returns the one it replaces.
IniErrSink* SetIniErrSink(IniErrSink* sink);

// Hands one error to the installed sink; nothing without one.
void ReportIniErr(int message, std::u16string_view argument);
void ReportIniErrLN(int message, std::u16string_view argument);

// Installs a sink for the life of the scope and puts the previous one back.
class IniErrScope {
public:
    explicit IniErrScope(IniErrSink* sink) : previous_(SetIniErrSink(sink)) {}
    ~IniErrScope() { SetIniErrSink(previous_); }
    IniErrScope(const IniErrScope&) = delete;
    IniErrScope& operator=(const IniErrScope&) = delete;

private:
    IniErrSink* previous_;
};

// Message numbers of the message table that the parsers of this folder report.
enum IniErrMessage : int {
    kMsgNoRawArchivesForAggr = 56,
    kMsgNetArchivesNotAggr = 57,
    kMsgNoStandardArchivesForAggr = 58,
    kMsgIllegalTextAtEnd = 98,
    kMsgCondNameTooLong = 108,
    kMsgNoVarInBrmen = 115,
    kMsgVarIsArray = 116,
    kMsgCannotOpenCondFile = 139,
    kMsgCondFileReading = 140,
    kMsgCannotUseVarInCond = 174,
    kMsgCondNotDefinedYet = 175,
    kMsgDoubleOperator = 176,
    kMsgUndefinedOperator = 177,
    kMsgDoubleCondition = 178,
    kMsgUndefinedCondition = 179,
    kMsgNoCondWorkspace = 180,
};

}  // namespace kelda
