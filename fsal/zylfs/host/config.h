/* Build defines of Debian 12's NFS-Ganesha 4.3 as far as they change the
 * layout or the behaviour of the structures this module shares with the
 * daemon. A define that differs from the daemon's build changes structure
 * sizes silently; main.c pins those sizes. */
#ifndef CONFIG_H
#define CONFIG_H

#define GSH_CHECK_VERSION(major, minor, micro, libmajor, libminor, libmicro) \
	((libmajor) > (major) || \
	 ((libmajor) == (major) && (libminor) > (minor)) || \
	 ((libmajor) == (major) && (libminor) == (minor) && (libmicro) >= (micro)))

#define GANESHA_VERSION_MAJOR 4
#define GANESHA_VERSION_MINOR 3
#define GANESHA_EXTRA_VERSION
#define GANESHA_VERSION "4.3"
#define GANESHA_BUILD_RELEASE 1
#define VERSION GANESHA_VERSION
#define VERSION_COMMENT ""
#define _GIT_HEAD_COMMIT ""
#define _GIT_DESCRIBE ""
#define BUILD_HOST ""
#define FSAL_MODULE_LOC "/usr/lib/x86_64-linux-gnu/ganesha"

/* On in the daemon's build and relevant to the shared layouts. */
#define LINUX 1
#define _USE_9P 1
#define _USE_NFS3 1
#define _USE_NLM 1
#define _USE_RQUOTA 1
#define USE_NFSACL3 1
#define _HAVE_GSSAPI 1
#define HAVE_KRB5 1
#define USE_DBUS 1
#define GSH_CAN_HOST_LOCAL_FS 1

/* On in the daemon's build, without effect on this module. */
#define _MSPAC_SUPPORT 1
#define USE_NFSIDMAP 1
#define USE_CAPS 1
#define USE_BLKID 1
#define RPCBIND 1
#define HAVE_STRING_H 1
#define HAVE_STRNLEN 1
#define LITTLEEND 1
#define HAVE_DAEMON 1
#define HAVE_URCU_REF_GET_UNLESS_ZERO 1
#define USE_RADOS_RECOV 1
#define RADOS_URLS 1

/* Off in the daemon's build; any of them on changes the layouts:
 * DEBUG_SAL, _USE_9P_RDMA, _USE_NFS_RDMA, RPC_VSOCK, USE_LTTNG. */

#define NFS_GANESHA 1
#define GANESHA_CONFIG_PATH "/etc/ganesha/ganesha.conf"
#define GANESHA_PIDFILE_PATH "/run/ganesha.pid"
#define NFS_V4_RECOV_ROOT "/var/lib/nfs/ganesha"
#define NFS_V4_RECOV_DIR "v4recov"
#define NFS_V4_OLD_DIR "v4old"
#define DEFAULT_NFS_CCACHE_DIR "/run"

#ifndef _LGPL_SOURCE
#define _LGPL_SOURCE 1
#endif

#endif
