package com.quorvanel.diagnostics.agent;

import java.nio.ByteBuffer;

/** What the native controller calls on the Java side's agent instance. */
public interface AgentInterface {
    String probeMeasure(ByteBuffer payload);

    byte[] getAllMeasureTags();

    byte[] getBaseMeasureTags(ByteBuffer payload);

    byte[] getSubMeasureTags(ByteBuffer payload);

    String getMeasureTagValue(ByteBuffer payload);

    void writeLiveObjects();

    long getFreeMemory();

    long getTotalMemory();

    void controlChannelConnected(boolean afterLoss);

    void controlChannelDisconnected();

    void browseMetrics(int kind);

    void cancelBrowseMetrics();
}
