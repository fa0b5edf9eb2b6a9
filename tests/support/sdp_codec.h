// Table media for codec tables in tests and fuzz targets, made as a line's
// codec list makes them: no port.
#pragma once

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <initializer_list>
#include <utility>

using sdp_attribute_pair = std::pair<const char *, const char *>;

inline sdp_media_t *sdp_codec(const char *kind, const char *payload,
                              std::initializer_list<sdp_attribute_pair> attrs,
                              const char *proto = "RTP/AVP")
{
    sdp_media_t *m = nullptr;
    sdp_media_init(&m);
    m->m_media = osip_strdup(kind);
    m->m_proto = osip_strdup(proto);
    osip_list_add(&m->m_payloads, osip_strdup(payload), -1);
    for (const sdp_attribute_pair &a : attrs) {
        sdp_attribute_t *attr = nullptr;
        sdp_attribute_init(&attr);
        attr->a_att_field = osip_strdup(a.first);
        attr->a_att_value = a.second ? osip_strdup(a.second) : nullptr;
        osip_list_add(&m->a_attributes, attr, -1);
    }
    return m;
}
