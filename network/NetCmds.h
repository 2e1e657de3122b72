// The command classes of the archive protocol: one class per command code
// (the classic commands, the extended open and information commands and the
// extended data commands), each with its sizes and the operations it
// carries out (the read and update commands with their family's, told apart
// by their forms). The server side (Execute) lives in NetCmds.cpp; the client
// side (ChanCmdToBuf, VarCmdToBuf, ReadAnswer) is added to the same classes
// by the client's code.
//
// Thread safety: command objects keep no state (see Net.h).
#pragma once

#include <cstdint>
#include <vector>

#include "network/Net.h"

namespace kelda {

// The objects of every command class of this header, in the order the table
// builder creates them (after Q_NULL, END and A_BUFFREE, before A_UNKNOWN).
void MakeNetCommands(std::vector<NetCmd*>* made);

// The server channel check: the handle (the channel's tag id) names a live
// server-side channel (kind 2) that this connection owns, in the use the id
// was given for; else null.
CHAN* ServerChannel(CLI* cli, uint32_t handle);

// Reads database records of a channel for the QX_DBREAD and QX_DBUPDATE
// answers (52-byte records): the read result, *got the records stored.
int16_t ReadDbRecords(CHAN* chan, void* records, int32_t max, int32_t* got, uint32_t begin,
                      uint32_t end);

// --- Classic commands ---------------------------------------------------------------

class NetCmdVarInfo : public NetCmd {  // 1
public:
    NetCmdVarInfo() : NetCmd(1, "Q_VARINFO", 22, 43, 0, 0) {}
    int32_t VarCmdToBuf(VAR* var, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetCmdVarInfo4 : public NetCmd {  // 3: held, used by neither side
public:
    NetCmdVarInfo4() : NetCmd(3, "Q_VARINFO4", 22, 77, 0, 0) {}
};

class NetCmdWVarInfo : public NetCmd {  // 5
public:
    NetCmdWVarInfo() : NetCmd(5, "Q_WVARINFO", 6, 33, 0, 1) {}
    int32_t VarCmdToBuf(VAR* var, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetCmdOpen : public NetCmd {  // 2: executed as 66
public:
    NetCmdOpen() : NetCmd(2, "Q_OPEN", 29, 531, 0, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
};

class NetCmdTOpen : public NetCmd {  // 66, also the answer to 2 and 6
public:
    NetCmdTOpen() : NetCmd(66, "Q_TOPEN", 29, 533, 0, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetCmdWOpen : public NetCmd {  // 6, answered as 66
public:
    NetCmdWOpen() : NetCmd(6, "Q_WOPEN", 13, 533, 0, 1) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetCmdClose : public NetCmd {  // 4
public:
    NetCmdClose() : NetCmd(4, "Q_CLOSE", 9, 9, 0, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetCmdSeek : public NetCmd {  // 8
public:
    NetCmdSeek() : NetCmd(8, "Q_SEEK", 14, 529, 0, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetCmdUpdate : public NetCmd {  // 16: answers only
public:
    NetCmdUpdate() : NetCmd(16, "A_UPDATE", 0, 535, 0, 0) {}
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
};

class NetCmdWUpdate : public NetCmd {  // 48: answers only
public:
    NetCmdWUpdate() : NetCmd(48, "A_WUPDATE", 0, 539, 0, 0) {}
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
};

// --- Extended open and information commands -------------------------------------------

class NetXCmdVarInfo : public NetCmd {  // 17
public:
    NetXCmdVarInfo() : NetCmd(17, "QX_VARINFO", 19, 40, 4, 0) {}
    int32_t VarCmdToBuf(VAR* var, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdVarInfo4 : public NetCmd {  // 19: held, used by neither side
public:
    NetXCmdVarInfo4() : NetCmd(19, "QX_VARINFO4", 19, 74, 4, 0) {}
};

class NetXCmdWVarInfo : public NetCmd {  // 51
public:
    NetXCmdWVarInfo() : NetCmd(51, "QX_WVARINFO", 3, 30, 4, 1) {}
    int32_t VarCmdToBuf(VAR* var, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdOpen : public NetCmd {  // 18
public:
    NetXCmdOpen() : NetCmd(18, "QX_OPEN", 19, 8, 10, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdQOpen : public NetCmd {  // 21
public:
    NetXCmdQOpen() : NetCmd(21, "QX_QOPEN", 27, 8, 10, 0) {}
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdWOpen : public NetCmd {  // 53
public:
    NetXCmdWOpen() : NetCmd(53, "QX_WOPEN", 11, 8, 10, 1) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdClose : public NetCmd {  // 20
public:
    NetXCmdClose() : NetCmd(20, "QX_CLOSE", 6, 4, 10, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdSeek : public NetCmd {  // 24
public:
    NetXCmdSeek() : NetCmd(24, "QX_SEEK", 11, 4, 10, 0) {}
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

// --- Extended data commands -----------------------------------------------------------------

// The forms of the records that the read and update answers carry.
struct XRecordForm {
    int32_t format;  // the CHAN::ReadRecs form; 0: database records (CHAN::ReadDbRecs)
    int32_t size;    // bytes of a record
    int32_t block;   // records of a whole block
    uint16_t kind;   // UpdateKind of a subscription sent in this form
};
inline constexpr XRecordForm kUpdExt{1, 10, 51, 2};
inline constexpr XRecordForm kUpdQExt{2, 12, 42, 4};
inline constexpr XRecordForm kUpdExt64{3, 16, 32, 5};
inline constexpr XRecordForm kUpdDB{0, 52, 9, 3};

// What sets a read or update command apart from the others of its family:
// the rest of its question, answer and lines is the family's. A 32/64-bit
// pair answers in kUpdExt64 under code64 when the connection and the
// variable take 8-byte values, else in its records' form under code.
struct XDataForm {
    const char* line;     // the command's name in the lines (a pair shares one)
    XRecordForm records;
    uint8_t code;         // the answer's code
    uint8_t code64;       // a pair's code of the 16-byte form; 0: no pair
};

// The operations of the block reads 36, 68/100 and 52.
class NetXReadCmd : public NetCmd {
public:
    NetXReadCmd(uint8_t code, const char* name, const XDataForm& form)
        : NetCmd(code, name, 16, 6, 10, 0), form(form) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
    const XDataForm form;
};

// The operations of the update subscriptions 33, 65/97 and 49.
class NetXUpdateCmd : public NetCmd {
public:
    NetXUpdateCmd(uint8_t code, const char* name, const XDataForm& form)
        : NetCmd(code, name, 10, 10, 10, 0), form(form) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t ReadAnswer(GrpNet* grp, const uint8_t* answer, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
    const XDataForm form;
};

class NetXCmdXRead : public NetXReadCmd {  // 36
public:
    NetXCmdXRead() : NetXReadCmd(36, "QX_XREAD", {"QX_XREAD", kUpdExt, 36, 0}) {}
};

// The operations of QX_XQREAD and QX_XQREAD64.
class NetXCmdXQReadxx : public NetXReadCmd {
public:
    NetXCmdXQReadxx(uint8_t code, const char* name)
        : NetXReadCmd(code, name, {"QX_XQREAD", kUpdQExt, 68, 100}) {}
};

class NetXCmdXQRead : public NetXCmdXQReadxx {  // 68
public:
    NetXCmdXQRead() : NetXCmdXQReadxx(68, "QX_XQREAD") {}
};

class NetXCmdXQRead64 : public NetXCmdXQReadxx {  // 100
public:
    NetXCmdXQRead64() : NetXCmdXQReadxx(100, "QX_XQREAD64") {}
};

class NetXCmdDbRead : public NetXReadCmd {  // 52
public:
    NetXCmdDbRead() : NetXReadCmd(52, "QX_DBREAD", {"QX_DBREAD", kUpdDB, 52, 0}) {}
};

class NetXCmdRead : public NetCmd {  // 40: served, never asked by this client
public:
    NetXCmdRead() : NetCmd(40, "QX_READ", 8, 6, 10, 0) {}
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdReadDeza : public NetCmd {  // 84
public:
    NetXCmdReadDeza() : NetCmd(84, "QX_READAGGR", 30, 8, 10, 0) {}
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

class NetXCmdUpdate : public NetXUpdateCmd {  // 33
public:
    NetXCmdUpdate() : NetXUpdateCmd(33, "QX_UPDATE", {"QX_UPDATE", kUpdExt, 33, 0}) {}
};

// The operations of QX_QUPDATE and QX_QUPDATE64.
class NetXCmdQUpdatexx : public NetXUpdateCmd {
public:
    NetXCmdQUpdatexx(uint8_t code, const char* name)
        : NetXUpdateCmd(code, name, {"QX_QUPDATE", kUpdQExt, 65, 97}) {}
};

class NetXCmdQUpdate : public NetXCmdQUpdatexx {  // 65
public:
    NetXCmdQUpdate() : NetXCmdQUpdatexx(65, "QX_QUPDATE") {}
};

class NetXCmdQUpdate64 : public NetXCmdQUpdatexx {  // 97
public:
    NetXCmdQUpdate64() : NetXCmdQUpdatexx(97, "QX_QUPDATE64") {}
};

class NetXCmdDbUpdate : public NetXUpdateCmd {  // 49
public:
    NetXCmdDbUpdate() : NetXUpdateCmd(49, "QX_DBUPDATE", {"QX_DBUPDATE", kUpdDB, 49, 0}) {}
};

class NetXCmdUpdStop : public NetCmd {  // 34
public:
    NetXCmdUpdStop() : NetCmd(34, "QX_UPDSTOP", 6, 4, 10, 0) {}
    int32_t ChanCmdToBuf(CHAN* chan, uint8_t* buf, int32_t room, int32_t* length) override;
    int32_t Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                    uint8_t* answer, int32_t a_room, int32_t* a_length) override;
};

}  // namespace kelda
