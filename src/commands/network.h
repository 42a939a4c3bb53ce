// TEST-TCP, TEST-UDP, ACT-TCPUDPsend and ACT-Syslog: probing a TCP or UDP service from this
// host and timing its answer, sending data over TCP or UDP, sending a syslog message.
#pragma once

#include "protocol/jev_const.h"

// TEST-TCP host, port, time-out ms (0: 120000), data, largest answer. "200", the elapsed ms and
// the answer (escaped); "301", the error text and the exchange's result code; "501" "Wrong
// parameter"; "600" "test is not allowed" when the tcp switch is off.
void ProcessTest_TCP(const CXRequest& parameters, JEVReply& reply);
// TEST-UDP host, port, time-out ms (whole seconds, at least 1), attempts (above 0), data (not
// empty), largest answer. Replies like TEST-TCP, for the first attempt that got an answer or
// with the last attempt's failure; the udp switch.
void ProcessTest_UDP(const CXRequest& parameters, JEVReply& reply);
// ACT-TCPUDPsend host, port, protocol ("0" TCP, else UDP), data, pause s, follow-up data.
// "200" "Data has been sent" once the data was sent (the follow-up goes after the pause, its
// outcome unreported); "301" and the socket's error text; "600" "operation is not allowed".
void ProcessAct_TCPSend(const CXRequest& parameters, JEVReply& reply);
// ACT-Syslog host, port, facility, severity (0 to 7), message. "200" "Syslog: Data to HOST has
// been sent"; "301" and the error text; "600" "operation is not allowed".
void ProcessAct_Syslog(const CXRequest& parameters, JEVReply& reply);
