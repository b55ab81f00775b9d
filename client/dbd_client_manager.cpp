// The manager link: client gossip, heartbeats, volume messages with the
// lock rule, the client status and the status callback.
#include <cstring>

#include "client/dbd_client_impl.h"
#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "rpc/rpc_header.h"
#include "linux/sys_diag.h"

namespace {

// Gives 0 while no layout is installed, which is the case before the first grant and again after
// the client is done.
uint64_t top_npages(const dbd_client_t* s) { return s->nvolume ? s->volume[0].npages : 0; }

// Reads the status, voltime and granted lock from the client at the time of the call, so callers
// update those fields first. The dlm_time passed is the one in the manager's last accepted lock,
// not the client's own.
void status_call(dbd_client_t* s, bool_t ready, bool_t manager_known, uint64_t npages) {
    if (!s->status_callback.handler) return;
    s->status_callback.handler(s->status_callback.env, s->status, s->master.status, ready, manager_known,
                               &s->master.vt, !s->write_access, npages, s->master.lock.dlm_time);
}

// Ends a message dropped after a field failed to decode, or after the
// steps that came before the drop.
void drop(struct unmarsh* m) { unmarsh_free(m); }

// Looks at the access flags and not at lock.mode, so the answer stays the same when update_status
// switches the mode.
bool_t read_only_client(const dbd_client_t* s) { return s->read_access && !s->write_access && !s->exclusive; }

// Handles a volume status other than OK. A ready client ignores UNKNOWN and READ_ONLY altogether,
// keeping its layout and making no callback.
void update_status(dbd_client_t* s, dbd_volume_status vstatus) {
    if (s->status == DBD_CLIENT_STATUS_READY) {
        if (vstatus == DBD_VOLUME_STATUS_UNKNOWN) {
            CLIENT_MANAGER(s, "client in READY state got UNKNOWN volume status");
            return;
        }
        if (vstatus == DBD_VOLUME_STATUS_READ_ONLY) {
            CLIENT_MANAGER(s, "client in READY state got READ_ONLY volume status");
            return;
        }
    }
    dbd_client_status next = status_transition(s->status, vstatus);
    if (s->status == DBD_CLIENT_STATUS_READY && next == DBD_CLIENT_STATUS_DONE)
        CLIENT_MANAGER(s, "lost access to volume, reason=%s", dbd_volume_status_to_string(vstatus));
    CLIENT_MANAGER(s, "status: (%s, %s) -> %s", dbd_client_status_to_string(s->status),
                   dbd_volume_status_to_string(vstatus), dbd_client_status_to_string(next));
    // A read-only client can be served under either mode, so a refusal for the wrong mode switches
    // to the other one. Nothing is sent here: the next gossip carries s->lock with the new mode,
    // and a second refusal switches it back, so the client alternates until it gets a grant.
    if (read_only_client(s) && vstatus == DBD_VOLUME_STATUS_CLIENT_WRONG_MODE && s->status == DBD_CLIENT_STATUS_INIT &&
        next == DBD_CLIENT_STATUS_INIT) {
        switch (s->lock.mode.DBD_OPAQUE_FIELD) {
        case DBD_VOLUME_LOCK_MODE_EXCLUSIVE.DBD_OPAQUE_FIELD:
            CLIENT_MANAGER(s, "Unable to get read-only exclusive, trying read-only shared");
            s->lock.mode = DBD_VOLUME_LOCK_MODE_SHARED;
            break;
        case DBD_VOLUME_LOCK_MODE_SHARED.DBD_OPAQUE_FIELD:
            CLIENT_MANAGER(s, "Unable to get read-only shared, trying read-only exclusive");
            s->lock.mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE;
            break;
        default:
            sys_abort();
        }
    }
    // Keeps a repeated status from calling back again. It stands after the mode switch on purpose
    // of order: a second CLIENT_WRONG_MODE changes neither status but must still flip the mode.
    if (next == s->status && vstatus == s->master.status) return;
    s->status = next;
    s->master.status = vstatus;
    status_call(s, FALSE, s->manager_xmit != nullptr, 0);
    if (s->status == DBD_CLIENT_STATUS_DONE) {
        CLIENT_MANAGER(s, "client DONE, aborting all RPCs");
        // Runs after the callback, so the handler hears of the end before the outstanding
        // operations are completed. No layout will replace this one, hence no delay. A later,
        // different status finds no stores and frees nothing.
        dbd_client_free_volume_layout(s, FALSE);
    }
}

// The volume message after its seqno, version, signature and volume name.
void recv_volume(dbd_client_t* s, struct unmarsh* m) {
    dbd_volume_status vstatus = DBD_VOLUME_STATUS_UNKNOWN;
    unmarsh_dbd_volume_status(m, &vstatus);
    if (unmarsh_failed(m)) return drop(m);
    if (!(vstatus == DBD_VOLUME_STATUS_OK)) {
        // An error message has nothing after its status. unmarsh_done ends the message either way,
        // which is why neither return drops it.
        if (!unmarsh_done(m)) return;
        CLIENT_MANAGER(s, "error status for volume '%s': %s", s->master.name.buf, dbd_volume_status_to_string(vstatus));
        update_status(s, vstatus);
        return;
    }
    voltime vt = {0, 0};
    dbd_volume_lock_t lock;
    memset(&lock, 0, sizeof lock);
    bool_t data_checksum = FALSE;
    uint64_t unused = 0;
    unmarsh_uint64(m, &vt.volume_id);
    unmarsh_uint64(m, &vt.ltime);
    unmarsh_dbd_volume_lock(m, &lock);
    unmarsh_bool(m, &data_checksum);
    // The value is not used, but it must be read so that the layout's counts are decoded from
    // their right place.
    unmarsh_uint64(m, &unused);
    if (unmarsh_failed(m) || dbd_volume_id_is_zero(vt.volume_id) || !dbd_ltime_is_valid(vt.ltime)) return drop(m);
    CLIENT_MANAGER(s, "volume={%llu,%llu} my_ltime=%llu", (ull)vt.volume_id, (ull)vt.ltime, (ull)s->master.vt.ltime);
    // The ltime must grow strictly: with 5 installed, a message with 5 is dropped as well, so a
    // resent layout does not tear down the connections again. An INIT client holds 0.
    if (vt.ltime <= s->master.vt.ltime) {
        CLIENT_MANAGER(s, "dropping old ltime (my=%llu >= %llu=msg)", (ull)s->master.vt.ltime, (ull)vt.ltime);
        return drop(m);
    }
    dbd_volume_status owner_status = DBD_VOLUME_STATUS_UNKNOWN;
    bool_t owner = dbd_volume_lock_is_owner(lock, s->lock, &owner_status);
    CLIENT_MANAGER(s, "owner=%s, volume status=%s", owner ? "true" : "false",
                   dbd_volume_status_to_string(owner_status));
    if (!owner) return drop(m);
    sys_assert(owner_status == DBD_VOLUME_STATUS_OK);
    if (s->status == DBD_CLIENT_STATUS_INIT) {
        sys_assert(dbd_volume_id_is_zero(s->master.vt.volume_id) && s->master.vt.ltime == 0);
        sys_assert(s->lock.ltime == 0);
        sys_assert(!s->nvolume);
        CLIENT_MANAGER(s, "starting volume='%s'(%llu) ltime=%llu", s->master.name.buf, (ull)vt.volume_id,
                       (ull)lock.ltime);
    } else {
        sys_assert(s->status == DBD_CLIENT_STATUS_READY);
        // A ready client takes a new layout only under the grant it already has: the ltime of the
        // layout may move on, but the volume and the ltime of the lock must stay the same.
        if (vt.volume_id != s->master.vt.volume_id || lock.ltime != s->lock.ltime) return drop(m);
        CLIENT_MANAGER(s, "accepted volume='%s'(%llu) ltime=%llu", s->master.name.buf, (ull)vt.volume_id,
                       (ull)lock.ltime);
    }
    client_layout layout;
    // No drop on failure, as the decoder has already ended the message.
    if (!dbd_client_unmarsh_volume_layout(s, m, vt, &lock, &layout)) return;
    // Everything checked: the grant, its ltime and the layout take effect
    // together, so a rejected message leaves an INIT client as it was.
    s->status = DBD_CLIENT_STATUS_READY;
    s->master.vt = vt;
    s->master.lock = lock;
    s->master.data_checksum = data_checksum ? TRUE : FALSE;
    s->master.status = DBD_VOLUME_STATUS_OK;
    s->lock.ltime = lock.ltime;
    // The granted mode replaces the requested one, and later gossip reports it.
    s->lock.mode = lock.mode;
    // Has to be set before the install below, which passes it to each store's rpc client.
    s->data_checksum = data_checksum ? 1 : 0;
    // The order from here on matters. Completions are held while the old stores go away, the new
    // layout is installed, the callback reports it, and only then do the held operations complete,
    // so whatever they start next finds the new layout.
    dbd_client_free_volume_layout(s, TRUE);
    dbd_client_install_volume_layout(s, &layout);
    status_call(s, dbd_client_ready(s), s->manager_xmit != nullptr, top_npages(s));
    dbd_client_complete_delayed_requests(s);
    // Comes last because the new layout's replicas all start with handle 0.
    dbd_client_handle_request(s);
}

} // namespace

// INIT is left only on OK, READY only on one of the four statuses that end the grant, and DONE
// never. The function changes nothing itself; update_status applies the result.
dbd_client_status status_transition(dbd_client_status status, dbd_volume_status vstatus) {
    dbd_volume_status_check(vstatus);
    switch (status) {
    case DBD_CLIENT_STATUS_INIT:
        return vstatus == DBD_VOLUME_STATUS_OK ? DBD_CLIENT_STATUS_READY : DBD_CLIENT_STATUS_INIT;
    case DBD_CLIENT_STATUS_READY:
        if (vstatus == DBD_VOLUME_STATUS_DELETED || vstatus == DBD_VOLUME_STATUS_CLIENT_INVALID_LTIME ||
            vstatus == DBD_VOLUME_STATUS_CLIENT_WRONG_MODE || vstatus == DBD_VOLUME_STATUS_CLIENT_NOT_OWNER)
            return DBD_CLIENT_STATUS_DONE;
        return DBD_CLIENT_STATUS_READY;
    case DBD_CLIENT_STATUS_DONE:
        return DBD_CLIENT_STATUS_DONE;
    default:
        sys_abort();
    }
}

// The message type and the route both depend on manager_xmit, so a known manager gets a unicast
// and otherwise the message is multicast. The voltime sent is zero until a first layout has been
// accepted.
void dbd_client_manager_xmit(dbd_client_t* s, const char* reason) {
    dbd_gossip_header_t header = *dbd_gossip_header_empty();
    header.proto_version = DBD_GOSSIP_PROTO_VERSION;
    header.type = s->manager_xmit ? DBD_GOSSIP_TYPE_CLIENT_UNI : DBD_GOSSIP_TYPE_CLIENT_MULTI;
    header.sender = s->lock.owner;
    header.endpt = dbd_trans_endpt(s->trans);
    header.addr = dbd_trans_addr(s->trans);
    header.system_md5 = *dbd_gossip_dispatcher_get_system_md5(s->dispatcher);
    struct marsh* m = dbd_marsh_gossip_client(&header, &s->authgroup, &s->master.name, s->master.vt.volume_id,
                                              s->master.vt.ltime, s->read_access, s->write_access, s->exclusive,
                                              &s->lock);
    rpc_gossip(m);
    if (s->manager_xmit) {
        CLIENT_MANAGER(s, "xmit unicast reason='%s'", reason);
        dbd_trans_datagram_xmit(s->manager_xmit, m);
    } else {
        CLIENT_MANAGER(s, "xmit multicast reason='%s'", reason);
        dbd_trans_gossip(s->trans, m);
    }
}

// now must come from the same clock as dbd_trans_xmit_time, which stamps last_heartbeat.
// Forgetting the manager comes first, so the same call can go straight on to multicast for a new
// one.
void dbd_client_manager_alarm_handler(dbd_client_t* s, uint64_t now) {
    if (s->manager_xmit && now >= s->last_heartbeat + DBD_CLIENT_MANAGER_FORGET) {
        dbd_trans_xmit_free(s->manager_xmit);
        s->manager_xmit = nullptr;
    }
    if (!s->manager_xmit && now >= s->next_gossip) {
        dbd_client_manager_xmit(s, "manager timeout");
        // While the manager stays lost this repeats with each gossip, at most once per
        // DBD_CLIENT_GOSSIP_GAP.
        if (now >= s->last_heartbeat + DBD_CLIENT_MANAGER_LOST) status_call(s, dbd_client_ready(s), FALSE, top_npages(s));
        s->next_gossip = now + DBD_CLIENT_GOSSIP_GAP;
    }
    dbd_client_stats(s, now);
}

void dbd_client_manager_recv_handler(void* env, const dbd_gossip_header_t* header, struct unmarsh* m) {
    dbd_client_t* s = static_cast<dbd_client_t*>(env);
    if (!unmarsh_length(m)) {
        CLIENT_MANAGER(s, "empty message");
        return drop(m);
    }
    if (md5_is_zero(dbd_gossip_dispatcher_get_system_md5(s->dispatcher)) && !md5_is_zero(&header->system_md5))
        dbd_gossip_dispatcher_set_system_md5(s->dispatcher, &header->system_md5);
    uint64_t seqno = 0;
    unmarsh_uint64(m, &seqno);
    if (unmarsh_failed(m)) return drop(m);
    // An equal seqno passes: with 7 stored, 6 is dropped while 7 and 8 go on. A repeated volume
    // message is then stopped by the ltime check in recv_volume.
    if (seqno < s->manager_seqno) {
        CLIENT_MANAGER(s, "dropping old seqno (my=%llu > %llu=msg)", (ull)s->manager_seqno, (ull)seqno);
        return drop(m);
    }
    s->manager_seqno = seqno;
    {
        char* addr = dbd_addr_to_string_alloc(&header->addr);
        CLIENT_MANAGER(s, "received %s from addr=%s", dbd_gossip_type_to_string(header->type), addr);
        string_free(addr);
    }
    if (!s->manager_xmit || !dbd_endpt_eq(dbd_trans_xmit_endpt(s->manager_xmit), &header->endpt)) {
        char* endpt = dbd_endpt_to_string_alloc(&header->endpt);
        CLIENT_MANAGER(s, "new manager (%s)", endpt);
        string_free(endpt);
        if (!s->manager_xmit) {
            // Called before the connection exists, so it passes TRUE outright instead of testing
            // manager_xmit. A change from one manager to another makes no callback, as a manager
            // was already known.
            status_call(s, dbd_client_ready(s), TRUE, top_npages(s));
        } else {
            dbd_trans_xmit_free(s->manager_xmit);
        }
        s->manager_xmit = dbd_trans_connect(s->trans, &header->endpt, &header->addr);
    }
    if (header->type == DBD_GOSSIP_TYPE_MANAGER_HEARTBEAT) {
        // A heartbeat carries only the seqno. One with extra bytes is ignored and does not extend
        // the manager's time.
        if (!unmarsh_done(m)) return;
        s->last_heartbeat = dbd_trans_xmit_time();
        // Goes out as a unicast, because the link was set up above if it was missing.
        dbd_client_manager_xmit(s, "heartbeat response");
        return;
    }
    uint32_t version = 0;
    unmarsh_uint32(m, &version);
    if (unmarsh_failed(m)) return drop(m);
    // Together with the next test this accepts exactly one version; the two branches differ only
    // in what they trace.
    if (version > DBD_CLIENT_MSG_VERSION) {
        CLIENT_MANAGER(s, "unmarsh_client_config:bad version %u > max supported version %u", (unsigned)version,
                       (unsigned)DBD_CLIENT_MSG_VERSION);
        return drop(m);
    }
    if (version < DBD_CLIENT_MSG_VERSION) {
        CLIENT_MANAGER(s, "unmarsh_client_config:version %u is unsupported", (unsigned)version);
        return drop(m);
    }
    dbd_signature_t sig;
    unmarsh_dbd_signature(m, &sig);
    if (unmarsh_failed(m)) return drop(m);
    // The signature must be the one this client sends as its own in manager_xmit, so a message
    // meant for another client is dropped.
    if (!dbd_signature_eq(&sig, &s->lock.owner)) {
        char* text = dbd_signature_to_string_alloc(&sig);
        CLIENT_MANAGER(s, "wrong client name %s", text);
        string_free(text);
        return drop(m);
    }
    dbd_name_t volume;
    unmarsh_dbd_name(m, &volume);
    if (unmarsh_failed(m)) return drop(m);
    if (!dbd_name_eq(&volume, &s->master.name)) {
        CLIENT_MANAGER(s, "dropping wrong volume name ('%s' != '%s')", s->master.name.buf, volume.buf);
        return drop(m);
    }
    recv_volume(s, m);
}

// Takes a new lock time only in DLM mode and only if it is larger: with 10 stored, 10 is ignored,
// while 11 is stored and sent to the manager at once. The status callback shows the new time only
// after a volume message brings it back in the granted lock.
void dbd_client_locks(dbd_client_t* s, uint64_t dlm_time) {
    if (s->closing) return;
    dbd_volume_lock_mode_check(s->lock.mode);
    if (!(s->lock.mode == DBD_VOLUME_LOCK_MODE_DLM)) {
        CLIENT_INFO(s, "dbd_client_locks: not using DLM");
        return;
    }
    if (dlm_time > s->lock.dlm_time) {
        s->lock.dlm_time = dlm_time;
        dbd_client_manager_xmit(s, "locks");
    } else {
        CLIENT_INFO(s, "dbd_client_locks: old locks were given");
    }
}
