// Steps shared by the request side and the exchange side of the RPC client.
#pragma once
#include "rpc/rpc_client.h"

void rpc_xmit_data(struct rpc_client_t* s, struct rpc_request_t* req, uint64_t mask);
void rpc_xmit_conn(struct rpc_client_t* s);
void rpc_deliver(struct rpc_client_t* s, struct rpc_request_t* req, struct iovec* reply);
void rpc_reset(struct rpc_client_t* s);
