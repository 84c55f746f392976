package qvdemo;

/** What receipt.jsp shows of a checked-out order. */
public final class Receipt {
    private final int order;
    private final int quantity;
    private final int price;

    Receipt(int order, int quantity, int price) {
        this.order = order;
        this.quantity = quantity;
        this.price = price;
    }

    public int getOrder() {
        return order;
    }

    /** "3 x 211 = 633", or "price unavailable" when the price server did not answer. */
    public String getLine() {
        if (price < 0) {
            return "price unavailable";
        }
        StringBuilder line = new StringBuilder();
        line.append(quantity).append(" x ").append(price).append(" = ").append(total());
        return line.toString();
    }

    long total() {
        return (long) quantity * price;
    }
}
