#include "network/NetCmds.h"

#include "api/Chan.h"

namespace kelda {

void MakeNetCommands(std::vector<NetCmd*>* made) {
    // The order of creation: a code taken twice keeps its first object.
    made->push_back(new NetCmdVarInfo);
    made->push_back(new NetCmdVarInfo4);
    made->push_back(new NetCmdWVarInfo);
    made->push_back(new NetCmdOpen);
    made->push_back(new NetCmdTOpen);
    made->push_back(new NetCmdWOpen);
    made->push_back(new NetCmdClose);
    made->push_back(new NetCmdSeek);
    made->push_back(new NetCmdUpdate);
    made->push_back(new NetCmdWUpdate);
    made->push_back(new NetXCmdVarInfo);
    made->push_back(new NetXCmdVarInfo4);
    made->push_back(new NetXCmdWVarInfo);
    made->push_back(new NetXCmdOpen);
    made->push_back(new NetXCmdQOpen);
    made->push_back(new NetXCmdWOpen);
    made->push_back(new NetXCmdClose);
    made->push_back(new NetXCmdSeek);
    made->push_back(new NetXCmdXRead);
    made->push_back(new NetXCmdXQRead);
    made->push_back(new NetXCmdXQRead64);
    made->push_back(new NetXCmdDbRead);
    made->push_back(new NetXCmdRead);
    made->push_back(new NetXCmdReadDeza);
    made->push_back(new NetXCmdUpdate);
    made->push_back(new NetXCmdQUpdate);
    made->push_back(new NetXCmdQUpdate64);
    made->push_back(new NetXCmdDbUpdate);
    made->push_back(new NetXCmdUpdStop);
}

int32_t NetCmdVarInfo::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetCmdWVarInfo::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetCmdTOpen::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetCmdWOpen::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetCmdClose::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetCmdSeek::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdVarInfo::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdWVarInfo::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdOpen::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdQOpen::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdWOpen::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdClose::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdSeek::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdXRead::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdXQReadxx::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdDbRead::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdRead::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdReadDeza::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdUpdate::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdQUpdatexx::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdDbUpdate::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

int32_t NetXCmdUpdStop::Execute(CLI* cli, uint8_t* question, int32_t q_room, int32_t* q_length,
                      uint8_t* answer, int32_t a_room, int32_t* a_length) {
    return NetCmd::Execute(cli, question, q_room, q_length, answer, a_room, a_length);
}

}  // namespace kelda
