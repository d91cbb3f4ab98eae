// The message servers: the host end of the transport that carries a coprocessor program's remote
// calls.
//
// Each served coprocessor gets one message channel named "CRunTime"; all channels signal one
// synchronisation object, on which four server threads wait. A woken thread visits every coprocessor
// once and takes at most one message from each: word 0 of the 24-byte message is the address of a
// request block in the coprocessor's memory. The thread marks the block as being served (the word 2,
// in the host's byte order, at offset 8), has the dispatcher (rpcserv.h) serve it, and sends the
// message back unchanged.
//
// Stopping: QV1IF_term sets a stop flag and signals the object once; each thread that leaves signals
// it again, so one signal wakes the threads one after another until all have ended.
//
// Calling order, all on one thread (the runner's): QV1IF_init, QV1IF_add_node_info per program,
// QV1IF_start_serving, QV1IF_remove_node_info per program, QV1IF_term. The server threads are the
// only other threads; the functions here hold no lock while a request is being served.
#pragma once

#include <cstdint>

#include "qvcrt/rpcserv.h"

// Server threads started by QV1IF_start_serving.
inline constexpr int kQv1ifServerThreads = 4;

// Readies the service: the byte-order switch gSameEndian := 1 exactly when endian is 1 (the
// coprocessor uses the host's byte order), a zero-filled record per coprocessor (qvmanDSPGetNum), and
// the synchronisation object; then hands the eleven handlers and endian to RPCServ_init. Returns its
// result (1), or 0 when the records cannot be allocated or the object cannot be created (the latter
// with "QV1IF_init: qvmanSyncObjCreate() FAILED\n" on standard error). A service that is already up
// is ended first (QV1IF_term).
int QV1IF_init(RpcOpenHandler openHandler, RpcOpenDllHandler openDllHandler, RpcCloseHandler closeHandler,
               RpcReadHandler readHandler, RpcWriteHandler writeHandler, RpcSeekHandler seekHandler,
               RpcIsattyHandler isattyHandler, RpcFstatHandler fstatHandler, RpcFcntlHandler fcntlHandler,
               RpcStatHandler statHandler, RpcExitHandler exitHandler, int endian);

// Registers the program on coprocessor dspNumber for service: opens the device (once per
// coprocessor), creates its "CRunTime" channel on the shared object and registers the program with
// the dispatcher (arguments, the three standard handles, the address window). Returns 1; 0 when the
// service is not initialised, dspNumber is not a present coprocessor, nodeId differs from dspNumber
// (the servers name a program by its coprocessor's number), the coprocessor is already being served
// (the first registration stays untouched), or a step fails. A failure after the channel was created
// destroys it again.
int QV1IF_add_node_info(std::uint32_t nodeId, std::int32_t argc, const char* const* argv, std::int32_t stdinHandle,
                        std::int32_t stdoutHandle, std::int32_t stderrHandle, std::intptr_t addressDelta,
                        std::uint32_t sdramBase, std::uint32_t sdramEnd, std::uint32_t dspNumber);

// Removes the program of nodeId from service: no further message of it is taken, and the call
// returns only when no server thread is still serving one of its requests; then the dispatcher
// forgets it, which destroys its channel. A request still being served after 100 ms (a host call
// that blocks: a pipe, an accept) is interrupted: its thread gets a signal whose handler, installed
// by QV1IF_start_serving without SA_RESTART, makes the host call fail with EINTR. Does nothing more
// for a program that its exit request already removed.
void QV1IF_remove_node_info(std::uint32_t nodeId);

// Starts the server threads (default attributes; SIGPIPE blocked in them, so that a request that
// writes to a pipe or socket whose reader is gone fails with EPIPE). Returns 1 when at least one
// runs, else 0. While threads are running a second call starts no more and returns 1.
int QV1IF_start_serving();

// Number of server threads running (0 before QV1IF_start_serving and after QV1IF_term).
int QV1IF_servers_running();

// Stops and joins the threads, has the dispatcher forget every program, deletes the object, closes
// the device handles this module opened and frees the records. A request of a program still
// registered that is blocked in the host is interrupted as QV1IF_remove_node_info interrupts one.
// A second call does nothing.
void QV1IF_term();
