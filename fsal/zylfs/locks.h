/* Record locks: lock_op2, forwarded to the on-prem side under lock sync,
 * and the release of an object's on-prem lock file when the states that
 * used it are closed. */
#ifndef ZYLFS_LOCKS_H
#define ZYLFS_LOCKS_H

#include "zylfs_int.h"

fsal_status_t zylfs_lock_op2(struct fsal_obj_handle *obj_hdl,
			     struct state_t *state, void *p_owner,
			     fsal_lock_op_t lock_op,
			     fsal_lock_param_t *req_lock,
			     fsal_lock_param_t *conflicting_lock);

/* Called at the start of close2: the state no longer uses the object's
 * on-prem lock file (nor do the lock states of an open state); the last
 * user's close releases it. Another client's close leaves it alone. */
void zylfs_locks_close2(struct fsal_obj_handle *obj_hdl, struct state_t *state);

#endif
